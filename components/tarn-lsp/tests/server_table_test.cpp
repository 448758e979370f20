// The default language-server table's two views.
#include <gtest/gtest.h>

#include "tarn/lsp/server_table.hpp"

namespace tarn::lsp {
namespace {

// Seven languages collapse into five servers, since c and cpp share clangd, and javascript and
// typescript share one server. Servers follow the order of their first language, not of their
// names, so typescript-language-server comes before pylsp.
TEST(ServerTable, DefaultViews) {
  const auto table = default_server_table();
  EXPECT_EQ(supported_languages(table), (std::vector<std::string>{"c", "cpp", "go", "javascript",
                                                                  "python", "rust", "typescript"}));
  const auto reg = server_registry(table);
  // Fatal on mismatch, because the loop indexes `want` by the registry's size and a later check
  // reads reg[2].
  ASSERT_EQ(reg.size(), 5u);
  const std::pair<const char*, std::vector<std::string>> want[] = {
      {"clangd", {"c", "cpp"}},
      {"gopls", {"go"}},
      {"typescript-language-server", {"javascript", "typescript"}},
      {"pylsp", {"python"}},
      {"rust-analyzer", {"rust"}},
  };
  for (std::size_t i = 0; i < reg.size(); ++i) {
    EXPECT_EQ(reg[i].name, want[i].first);
    EXPECT_EQ(reg[i].command, want[i].first);
    EXPECT_EQ(reg[i].languages, want[i].second);
  }
  EXPECT_EQ(reg[2].args, std::vector<std::string>{"--stdio"});
}

TEST(ServerTable, GroupingKeepsTheFirstLanguagesArgs) {
  // "b" is listed first, yet "a" supplies the arguments: first means first in language order, so
  // --one wins and --two is dropped.
  ServerTable t{{"b", {"srv", {"--two"}}}, {"a", {"srv", {"--one"}}}, {"c", {"other", {}}}};
  const auto reg = server_registry(t);
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg[0].languages, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reg[0].args, std::vector<std::string>{"--one"});
  EXPECT_EQ(reg[1].name, "other");
}

} // namespace
} // namespace tarn::lsp
