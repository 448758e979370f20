// Language-server commands through the headless driver: the default table's two views.
#include <gtest/gtest.h>

#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

TEST(LspCommands, DefaultTableViews) {
  Driver d;
  auto langs = d.call("lsp_get_supported_languages");
  ASSERT_TRUE(langs) << langs.error();
  EXPECT_EQ(json::to_string(*langs),
            R"(["c","cpp","go","javascript","python","rust","typescript"])");
  auto reg = d.call("lsp_get_server_registry");
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(
      json::to_string(*reg),
      R"([{"args":[],"command":"clangd","languages":["c","cpp"],"name":"clangd"},)"
      R"({"args":[],"command":"gopls","languages":["go"],"name":"gopls"},)"
      R"({"args":["--stdio"],"command":"typescript-language-server",)"
      R"("languages":["javascript","typescript"],"name":"typescript-language-server"},)"
      R"({"args":[],"command":"pylsp","languages":["python"],"name":"pylsp"},)"
      R"({"args":[],"command":"rust-analyzer","languages":["rust"],"name":"rust-analyzer"}])");
}

} // namespace
} // namespace tarn::test
