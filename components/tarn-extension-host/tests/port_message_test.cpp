// The port line a host answers with: the accepted forms and the JSON reader's causes.
#include <gtest/gtest.h>

#include "tarn/extension_host/port_message.hpp"

namespace tarn::extension_host {
namespace {

// Covers whitespace around the document, members other than port being skipped, and both ends of
// the range, 0 and 65535. A one-element array is read by position, and a port nested inside
// another member does not count: the last row gives 2, not 1.
TEST(PortMessage, ReadsTheAcceptedForms) {
  const std::pair<std::string, int> cases[] = {
      {R"({"port":51234})", 51234},        {R"( {"port":8123} )", 8123},
      {R"({"port":8123,"pid":7})", 8123},  {"\t{\"port\":0}\r\n", 0},
      {R"({"port":65535})", 65535},        {R"([8123])", 8123},
      {R"({"x":{"port":1},"port":2})", 2},
  };
  for (const auto& [line, port] : cases) {
    auto m = PortMessage::read(line);
    ASSERT_TRUE(m) << line << ": " << m.error();
    EXPECT_EQ(m->port, port) << line;
  }
}

TEST(PortMessage, RejectsEverythingElseWithTheReadersCause) {
  // Numbers that are whole but outside 0 to 65535 are an invalid value, while 1.5 and "51234" are
  // an invalid type. An empty array fails for its length, but [1,2] fails only after its first
  // element has been taken, as trailing characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value"},
      {"port 8123", "expected value"},
      {R"({"port":"51234"})", "invalid type: string \"51234\", expected u16"},
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"port":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({})", "missing field `port`"},
      {R"({"port":1,"port":2})", "duplicate field `port`"},
      {R"({"port":1}{"port":2})", "trailing characters"},
      {R"({"port":1} x)", "trailing characters"},
      {R"([])", "invalid length 0, expected struct PortMessage with 1 element"},
      {R"([1,2])", "trailing characters"},
      {R"(8123)", "invalid type: integer `8123`, expected struct PortMessage"},
      {R"("8123")", "invalid type: string \"8123\", expected struct PortMessage"},
  };
  for (const auto& [line, cause] : cases) {
    auto m = PortMessage::read(line);
    ASSERT_FALSE(m) << line;
    EXPECT_TRUE(m.error().starts_with(cause)) << line << " gave: " << m.error();
    EXPECT_NE(m.error().find(" at line 1 column "), std::string::npos) << m.error();
  }
}

} // namespace
} // namespace tarn::extension_host
