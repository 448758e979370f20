// UTF-8 validity and lossy decoding.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch.hpp"
#include "tarn/utf8.hpp"

namespace tarn {
namespace {

TEST(Utf8, ValidityAndLossyText) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"plain/é/日本/🔑", true, "plain/é/日本/🔑"},
      {"a\xff"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
      {"end\xE6\x97", false, "end\xEF\xBF\xBD"}, // cut short: one maximal subpart
      {"\xF0\x90\x80x", false, "\xEF\xBF\xBDx"},
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

// The description names the maximal ill-formed subpart, or the unfinished character at the end.
TEST(Utf8, FirstErrorDescription) {
  struct Case {
    std::string bytes;
    std::string description; // empty: valid
  };
  const std::vector<Case> cases = {
      {"0123456789\xff", "invalid utf-8 sequence of 1 bytes from index 10"},
      {"abcd\xC3", "incomplete utf-8 byte sequence from index 4"},
      {"abcd\xE6\x97", "incomplete utf-8 byte sequence from index 4"},
      {"\xE6\x97x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x90\x80x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // overlong
      {"\xED\xA0", "invalid utf-8 sequence of 1 bytes from index 0"},     // surrogate lead
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},         // lone continuation
      {"\xF5", "invalid utf-8 sequence of 1 bytes from index 0"},         // never a lead byte
      {"a long ascii prefix \xC3\xA9\xC3", "incomplete utf-8 byte sequence from index 22"},
      {"plain/é/日本/🔑", ""},
  };
  for (const auto& c : cases) {
    auto e = utf8_error(c.bytes);
    EXPECT_EQ(e ? e->description() : "", c.description) << c.bytes;
  }
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Odd and ordinary sequences at every offset across the decoders' 8- and 16-byte steps, against
// Python's decoder on the same bytes: the lossy text (each maximal ill-formed subpart one U+FFFD)
// and where strict decoding stops, with the length of the bad part or "end of data".
TEST(Utf8, MatchesPythonAtEveryOffset) {
  const std::vector<std::string> pieces = {
      "\xC3\xA9",     "\xE6\x97\xA5", "\xF0\x9F\x94\x91", "\xff",
      "\x80",         "\xC0\xAF",     "\xE6\x97",         "\xED\xA0\x80",
      "\xF0\x90\x80", "\xF5",         "\xF4\x90\x80\x80", "\xC3"};
  std::vector<std::string> inputs;
  for (const auto& piece : pieces)
    for (std::size_t at = 0; at < 18; ++at) {
      inputs.push_back(std::string(at, 'a') + piece + std::string(20, 'b'));
      inputs.push_back(std::string(at, 'a') + piece); // at the very end
    }
  const std::string script =
      "import sys\n"
      "for line in sys.stdin:\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    lossy = b.decode('utf-8', 'replace').encode().hex()\n"
      "    try:\n"
      "        b.decode('utf-8'); err = '-'\n"
      "    except UnicodeDecodeError as e:\n"
      "        end = e.reason == 'unexpected end of data'\n"
      "        err = '%d:%s' % (e.start, 'end' if end else e.end - e.start)\n"
      "    print(lossy, err)\n";
  test::TempDir dir;
  const auto in_path = dir.path() / "in", script_path = dir.path() / "decode.py";
  std::string in_text;
  for (const auto& i : inputs)
    in_text += hex(i) + "\n";
  test::write_file(in_path, in_text);
  test::write_file(script_path, script);
  FILE* p = ::popen(("python3 " + script_path.string() + " < " + in_path.string()).c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << "python3 is needed";
  std::size_t start = 0;
  for (const auto& input : inputs) {
    const std::size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = out.substr(start, nl - start);
    start = nl + 1;
    const auto e = utf8_error(input);
    const std::string err =
        !e ? "-"
           : std::to_string(e->valid_up_to) + ":" +
                 (e->error_len ? std::to_string(*e->error_len) : std::string("end"));
    EXPECT_EQ(hex(utf8_lossy(input)) + " " + err, line) << hex(input);
  }
}

} // namespace
} // namespace tarn
