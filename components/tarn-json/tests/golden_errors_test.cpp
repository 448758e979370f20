// Error texts and positions against a table recorded from an independent JSON implementation:
// syntax errors of parsed values, record causes from text and from parsed values.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "demo_records.hpp"
#include "tarn/json/record.hpp"

namespace {

using namespace tarn::json;

// Undoes the table's escapes: \\ \t \n \r \xNN.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is copied as it stands.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    switch (c) {
    case 't':
      out.push_back('\t');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 'x':
      // The two hex digits after the x become one raw byte, so \xff gives the byte 0xFF, which
      // need not be valid UTF-8. std::stoi throws when no hex digit follows.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
      break;
    default:
      // Covers the doubled backslash; an unknown escape just loses its backslash.
      out.push_back(c);
    }
  }
  return out;
}

template <class T> std::string text_outcome(std::string_view input) {
  auto r = from_text<T>(input);
  return r ? std::string("ok") : r.error().message();
}

std::string outcome(const std::string& kind, const std::string& input) {
  if (kind == "value") {
    auto r = parse(input);
    return r ? std::string("ok") : r.error().message();
  }
  if (kind == "outer")
    return text_outcome<demo::Outer>(input);
  if (kind == "strings")
    return text_outcome<std::vector<std::string>>(input);
  if (kind == "u64")
    return text_outcome<std::uint64_t>(input);
  if (kind == "v:outer") {
    auto v = parse(input);
    // The prefix keeps a syntax error apart from a record error, which is returned below as the
    // bare string from from_value.
    if (!v)
      return "parse: " + v.error().message();
    auto r = from_value<demo::Outer>(*v);
    return r ? std::string("ok") : r.error();
  }
  return "unknown kind " + kind;
}

TEST(GoldenErrors, MatchTheRecordedTable) {
  // Binary mode keeps the bytes of the table free of line-ending translation.
  std::ifstream in(std::string(TARN_TEST_DATA_DIR) + "/golden_errors.tsv", std::ios::binary);
  ASSERT_TRUE(in) << "missing table";
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    const auto t1 = line.find('\t');
    const auto t2 = line.find('\t', t1 + 1);
    // One check covers both missing tabs: without a first tab, t1 + 1 wraps to 0 and the second
    // search fails as well. A malformed row ends the test, whereas a mismatch below lets later
    // rows run.
    ASSERT_NE(t2, std::string::npos) << line;
    const std::string kind = line.substr(0, t1);
    const std::string input = unescape(line.substr(t1 + 1, t2 - t1 - 1));
    const std::string expected = unescape(line.substr(t2 + 1));
    EXPECT_EQ(outcome(kind, input), expected)
        << kind << " input: " << line.substr(t1 + 1, t2 - t1 - 1);
    ++rows;
  }
  // A table of nothing but comments and blank lines must not pass.
  EXPECT_GT(rows, 0);
}

} // namespace
