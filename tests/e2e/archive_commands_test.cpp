// Hash, Base64, random, ZIP and gzip commands through the real executable: argument handling,
// reply shapes and the exact error strings.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "driver.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Bytes travel as a JSON array of numbers. Looping over unsigned char keeps high bytes positive
// where plain char is signed: "\xfb\xff" becomes [251, 255], not negative numbers.
Value bytes_value(std::string_view s) {
  Value a = Value::array();
  for (unsigned char c : s)
    a.push_back(static_cast<unsigned>(c));
  return a;
}

// Returns what the command prints to standard output and drops its exit status, so a tool that is
// not installed shows up as a digest mismatch in the caller.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ArchiveCommands, DigestsAndFingerprint) {
  Driver d;
  TempDir t;
  EXPECT_EQ(d.call("md5_hash", {{"data", Value::array()}}).value(),
            "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(d.call("sha256_hash", {{"data", bytes_value("abc")}}).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 70004 bytes is more than 64 KiB, so a reader with a buffer of that size or smaller needs
  // several reads, and the last one is partial.
  std::string content(70000, 'x');
  content += "tail";
  write_file(t / "f.bin", content);
  const std::string f = (t / "f.bin").string();
  // sha256sum prints the digest first and the file name after it, so the first 64 characters are
  // the hex digits. md5sum does the same with 32.
  EXPECT_EQ(d.call("sha256_file", {{"path", f}}).value(),
            shell("sha256sum '" + f + "'").substr(0, 64));
  EXPECT_EQ(d.call("md5_file", {{"path", f}}).value(), shell("md5sum '" + f + "'").substr(0, 32));
  auto both = d.call("file_hashes", {{"path", f}}).value();
  EXPECT_EQ(both["path"], f);
  EXPECT_EQ(both["size"], content.size());
  EXPECT_EQ(both["sha256"], d.call("sha256_file", {{"path", f}}).value());
  write_file(t / "empty", "");
  EXPECT_EQ(d.call("file_hash", {{"path", (t / "empty").string()}}).value(), "bd60acb658c79e45");
  EXPECT_EQ(d.call("md5_file", {{"path", (t / "nope").string()}}).error(),
            "Failed to open file: No such file or directory (os error 2)");
  // On Linux a directory can be opened for reading and only the read fails, hence "read" here
  // where the missing file above says "open".
  EXPECT_EQ(d.call("file_hashes", {{"path", t.path().string()}}).error(),
            "Failed to read file: Is a directory (os error 21)");
}

TEST(ArchiveCommands, Base64AndRandom) {
  Driver d;
  // The bits 11111011 11111111 split into 62, 63 and 60, which gives "+/8" and one pad. The first
  // two are the very symbols in which the standard and URL-safe alphabets differ.
  EXPECT_EQ(d.call("base64_encode", {{"data", bytes_value("\xfb\xff")}}).value(), "+/8=");
  EXPECT_EQ(d.call("base64_encode_urlsafe", {{"data", bytes_value("\xfb\xff")}}).value(), "-_8=");
  EXPECT_EQ(d.call("base64_decode", {{"text", "aGk="}}).value(), bytes_value("hi"));
  EXPECT_EQ(d.call("base64_decode", {{"text", ""}}).value(), Value::array());
  // A line break is refused, not skipped. The error gives the byte's decimal value and its
  // zero-based offset: '\n' is 10 and follows four good characters.
  EXPECT_EQ(d.call("base64_decode", {{"text", "aGk=\n"}}).error(),
            "Base64 decode error: Invalid symbol 10, offset 4.");
  EXPECT_EQ(d.call("base64_decode", {{"text", "-_8="}}).error(),
            "Base64 decode error: Invalid symbol 45, offset 0.");
  EXPECT_EQ(d.call("base64_decode_urlsafe", {{"text", "+/8="}}).error(),
            "Base64 decode error: Invalid symbol 43, offset 0.");
  EXPECT_EQ(d.call("base64_decode", {{"text", "aGk"}}).error(),
            "Base64 decode error: Invalid padding");

  EXPECT_EQ(d.call("random_bytes", {{"length", 0}}).value(), Value::array());
  auto big = d.call("random_bytes", {{"length", 100000}}).value();
  // Too large a length is cut to 65536 without an error, while the negative one below is refused.
  EXPECT_EQ(big.size(), 65536u);
  auto again = d.call("random_bytes", {{"length", 32}}).value();
  EXPECT_NE(again, d.call("random_bytes", {{"length", 32}}).value());
  auto neg = d.call("random_bytes", {{"length", -1}});
  ASSERT_FALSE(neg);
  // rfind with position 0 tests for a prefix. Only the command and argument names are pinned, and
  // the detail after them is printed on failure.
  EXPECT_EQ(neg.error().rfind("invalid args `length` for command `random_bytes`: ", 0), 0u)
      << neg.error();
  auto missing = d.call("sha256_hash");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("invalid args `data` for command `sha256_hash`: ", 0), 0u)
      << missing.error();
}

TEST(ArchiveCommands, ZipCreateListExtract) {
  Driver d;
  TempDir t;
  write_file(t / "src/src/main.rs", "fn main() {}\n");
  fs::create_directories(t / "src/empty");
  const std::string zip = (t / "out.zip").string();
  EXPECT_TRUE(d.call("zip_create", {{"sourceDir", (t / "src").string()}, {"zipPath", zip}})
                  .value()
                  .is_null());
  auto list = d.call("zip_list", {{"path", zip}}).value();
  // Names are relative to sourceDir, and folders get entries of their own: "src/", "src/main.rs"
  // and "empty/". Their order is not checked, so the file is looked up by name below.
  ASSERT_EQ(list.size(), 3u) << list;
  for (const auto& e : list) {
    EXPECT_TRUE(e["modified"].is_null());
    const std::string name = e["name"];
    EXPECT_EQ(e["is_dir"], name.back() == '/');
  }
  Value main_rs;
  for (const auto& e : list)
    if (e["name"] == "src/main.rs")
      main_rs = e;
  EXPECT_EQ(main_rs["size"], 13);
  EXPECT_EQ(d.call("zip_extract_file", {{"zipPath", zip}, {"entryName", "src/main.rs"}}).value(),
            bytes_value("fn main() {}\n"));
  EXPECT_EQ(d.call("zip_extract_file", {{"zipPath", zip}, {"entryName", "empty/"}}).value(),
            Value::array());
  // This name is not in the archive either, so getting this error instead of "Entry not found"
  // shows that the name is checked before the lookup.
  EXPECT_EQ(d.call("zip_extract_file", {{"zipPath", zip}, {"entryName", "../x"}}).error(),
            "Invalid zip entry name: must not contain '..' or start with '/'");
  EXPECT_EQ(d.call("zip_extract_file", {{"zipPath", zip}, {"entryName", "missing"}}).error(),
            "Entry not found: specified file not found in archive");
  write_file(t / "plain.txt", "not a zip");
  EXPECT_EQ(d.call("zip_list", {{"path", (t / "plain.txt").string()}}).error(),
            "Failed to read zip: invalid Zip archive: Could not find EOCD");
  EXPECT_EQ(d.call("zip_list", {{"path", (t / "none.zip").string()}}).error(),
            "Failed to open zip: No such file or directory (os error 2)");
  auto no_dest = d.call("zip_create", {{"sourceDir", (t / "src").string()}});
  ASSERT_FALSE(no_dest);
  EXPECT_EQ(no_dest.error().rfind("invalid args `zipPath` for command `zip_create`: ", 0), 0u);
}

TEST(ArchiveCommands, Gzip) {
  Driver d;
  auto member = d.call("gzip_compress", {{"data", bytes_value("hello")}}).value();
  // A gzip member has at least a 10-byte header and an 8-byte trailer. Stopping here also keeps
  // the 10-byte slice below within the array.
  ASSERT_GE(member.size(), 18u);
  const Value head = Value::array({31, 139, 8, 0, 0, 0, 0, 0, 0, 255});
  EXPECT_EQ(Value(Value::array_t(member.begin(), member.begin() + 10)), head);
  EXPECT_EQ(d.call("gzip_decompress", {{"data", member}}).value(), bytes_value("hello"));
  EXPECT_EQ(d.call("gzip_decompress", {{"data", Value::array()}}).error(),
            "Decompression error: unexpected end of file");
  Value broken = member;
  // The trailer holds the CRC-32 and then the length, low byte first, so this flips a bit in the
  // length: 5 becomes 5 + 16777216. The checksum is intact, yet the error is the checksum one.
  broken.back() = (broken.back().get<unsigned>() ^ 1u);
  EXPECT_EQ(d.call("gzip_decompress", {{"data", broken}}).error(),
            "Decompression error: corrupt gzip stream does not have a matching checksum");

  const std::string text = "grüße, 世界";
  auto b64 = d.call("gzip_compress_text", {{"text", text}}).value();
  EXPECT_EQ(d.call("gzip_decompress_text", {{"text", b64}}).value(), text);
  // The offset equals the length of the Base64 text, which depends on the compressor, so only the
  // part before it is compared.
  EXPECT_EQ(d.call("gzip_decompress_text", {{"text", b64.get<std::string>() + "\n"}})
                .error()
                .rfind("Base64 decode error: Invalid symbol 10, offset ", 0),
            0u);

  // Members holding bytes that are not UTF-8, made by gzip_compress and carried as Base64.
  auto as_text_member = [&](std::string_view raw) {
    auto m = d.call("gzip_compress", {{"data", bytes_value(raw)}}).value();
    return d.call("base64_encode", {{"data", m}}).value();
  };
  // 0xc3 opens a two-byte sequence but 0x28 cannot continue it, so one byte is invalid. In the
  // next case the input ends after two bytes of a three-byte character, which is reported as
  // incomplete.
  EXPECT_EQ(d.call("gzip_decompress_text", {{"text", as_text_member("\xc3\x28")}}).error(),
            "UTF-8 decode error: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(d.call("gzip_decompress_text", {{"text", as_text_member("ab\xe4\xb8")}}).error(),
            "UTF-8 decode error: incomplete utf-8 byte sequence from index 2");
  // Find a member whose Base64 uses '+' or '/', then offer it in the URL-safe alphabet.
  for (int i = 0; i < 200; ++i) {
    std::string s = b64.get<std::string>();
    // The changing number alters the compressed bytes, and so the Base64 text, until one contains
    // a symbol that differs between the alphabets.
    s = d.call("gzip_compress_text", {{"text", text + std::to_string(i)}}).value();
    auto pos = s.find_first_of("+/");
    if (pos == std::string::npos)
      continue;
    // Saved before the loop below overwrites it. As pos is the first such symbol, it is also where
    // the decoder must stop, naming 45 for '-' or 95 for '_'.
    const char special = s[pos];
    for (char& c : s)
      c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(d.call("gzip_decompress_text", {{"text", s}}).error(),
              "Base64 decode error: Invalid symbol " + std::to_string(special == '+' ? '-' : '_') +
                  ", offset " + std::to_string(pos) + ".");
    break;
  }
}

} // namespace
} // namespace tarn::test
