// The theme reply writers: member order, nulls, empty lists and colour text.
#include <gtest/gtest.h>

#include "codecs/theme_payload.hpp"
#include "tarn/json/read.hpp"

namespace tarn::app {
namespace {

std::string write(const theme::ThemePayload& p) {
  std::string out;
  json::Writer w(out);
  write_theme_payload(w, p);
  return out;
}

TEST(ThemePayloadWriter, Empty) {
  EXPECT_EQ(write({}), R"({"workbench_colors":{},"token_colors":[]})");
}

TEST(ThemePayloadWriter, RulesInOrderWithNulls) {
  theme::ColorTheme t;
  // Slots 0 and 97 come out as editorBackground and tabBorder. Alpha 255 is left out of the text,
  // giving #cd3131, while alpha 0 is kept, giving #ffffff00.
  t.workbench_colors.set(0, theme::Color{0xcd, 0x31, 0x31, 255});
  t.workbench_colors.set(97, theme::Color{255, 255, 255, 0});
  theme::TokenColorRule a;
  a.scope = {"b\"q", "a"};
  a.foreground = theme::Color{0xad, 0xd6, 0xff, 0x80};
  // The bits carry no order of their own; the writer sets it, and the reply reads "bold
  // underline".
  a.font_style = theme::FONT_STYLE_UNDERLINE | theme::FONT_STYLE_BOLD;
  // The background does not reach the reply: the settings of this rule hold just a null foreground
  // and a null font_style.
  theme::TokenColorRule b; // no scope, only a background
  b.background = theme::Color{1, 2, 3, 255};
  t.token_colors = {a, b};
  const std::string text = write(theme::theme_to_payload(t));
  const std::string rules =
      R"("token_colors":[{"scope":["b\"q","a"],"settings":{"foreground":"#add6ff80",)"
      R"("font_style":"bold underline"}},{"scope":[],"settings":{"foreground":null,)"
      R"("font_style":null}}]})";
  // Were the text shorter, the subtraction below would wrap around and substr would throw instead
  // of failing the check.
  ASSERT_GE(text.size(), rules.size());
  // The rules end the reply, so comparing the tail avoids the colour table, whose order is not
  // fixed.
  EXPECT_EQ(text.substr(text.size() - rules.size()), rules);
  // The colour table, in whatever order the hash table gives.
  const auto v = json::parse(text).value();
  EXPECT_EQ(json::to_string(v["workbench_colors"]),
            R"({"editorBackground":"#cd3131","tabBorder":"#ffffff00"})");
  EXPECT_EQ(text.rfind(R"({"workbench_colors":{)", 0), 0u);
}

TEST(ThemePayloadWriter, List) {
  std::string out;
  json::Writer w(out);
  write_theme_list(w, {{"a-b", "A B", "vs"}});
  EXPECT_EQ(out, R"([{"id":"a-b","label":"A B","ui_theme":"vs"}])");
}

} // namespace
} // namespace tarn::app
