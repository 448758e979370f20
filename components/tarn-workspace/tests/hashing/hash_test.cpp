// Digests, the SipHash-1-3 fingerprint and Base64, checked against coreutils where it applies.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "tarn/workspace/hashing/base64.hpp"
#include "tarn/workspace/hashing/hashing.hpp"

namespace tarn::workspace {
namespace {

namespace fs = std::filesystem;

// Returns what the command writes to standard output. If popen fails the result is empty, so a
// comparison with a digest fails instead of passing by accident.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p)
    return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p))
    out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// A file that lives as long as the object. The process id keeps names apart between test processes
// running at once, and the counter between objects within one process.
struct TempFile {
  fs::path path;
  explicit TempFile(const std::vector<std::uint8_t>& data) {
    path = fs::temp_directory_path() /
           ("tarn-hash-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
    // file is complete before anyone reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  ~TempFile() { fs::remove(path); }
  static inline int counter = 0;
};

// The standard fixes the sequence of mt19937 for a given seed, so a failing size gives the same
// bytes on the next run. Each output is cut to its low 8 bits.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v)
    b = static_cast<std::uint8_t>(gen());
  return v;
}

TEST(Digest, EmptyMessage) {
  EXPECT_EQ(md5_hex({}), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, FilesMatchCoreutilsAndInMemoryDigests) {
  // Larger than the 64 KiB read buffer and not a multiple of it.
  auto data = random_bytes(200001, 7);
  // 200,001 bytes make three full buffers of 65,536 and a last piece of 3,393.
  TempFile f(data);
  const std::string p = f.path.string();
  auto sha = file_digest_hex(p, FileDigest::sha256);
  auto md5 = file_digest_hex(p, FileDigest::md5);
  ASSERT_TRUE(sha && md5);
  // The tools print the digest first and then the file name, so only the hex digits are kept: 64
  // for 256 bits, 32 for 128.
  EXPECT_EQ(*sha, run("sha256sum '" + p + "'").substr(0, 64));
  EXPECT_EQ(*md5, run("md5sum '" + p + "'").substr(0, 32));
  EXPECT_EQ(*sha, sha256_hex(data));
  EXPECT_EQ(*md5, md5_hex(data));
  // Both digests from the one call must equal those computed separately.
  auto both = file_hashes(p);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->sha256, *sha);
  EXPECT_EQ(both->md5, *md5);
  EXPECT_EQ(both->size, data.size());
  EXPECT_EQ(both->path, p);
}

TEST(Digest, FileErrors) {
  auto missing = file_digest_hex("/nonexistent/tarn/file", FileDigest::sha256);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open file: No such file or directory (os error 2)");
  // A folder opens but cannot be read.
  auto dir = file_hashes(fs::temp_directory_path().string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Failed to read file: Is a directory (os error 21)");
  auto fp = file_fingerprint(fs::temp_directory_path().string());
  ASSERT_FALSE(fp);
  EXPECT_EQ(fp.error(), "Failed to read file: Is a directory (os error 21)");
  auto fp_missing = file_fingerprint("/nonexistent/tarn/file");
  ASSERT_FALSE(fp_missing);
  // file_fingerprint words a missing file as a read failure, where file_digest_hex says "Failed to
  // open file"; the two texts are not interchangeable.
  EXPECT_EQ(fp_missing.error(), "Failed to read file: No such file or directory (os error 2)");
}

TEST(SipHash13, ReferenceVectorsAndFingerprint) {
  // Outputs of CPython's SipHash-1-3 bytes hash under the zero key (PYTHONHASHSEED=0) over the
  // messages 00 01 .. (n-1), covering empty, partial and whole 8-byte blocks.
  const std::vector<std::pair<int, std::uint64_t>> vectors = {
      {1, 0x68a914128e01e473ULL},  {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},
      {9, 0x75927f9d95124362ULL},  {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL},
      {17, 0x4883c49a2c009c1dULL}, {63, 0x385d3e39e5f37359ULL}};
  for (auto [n, expected] : vectors) {
    std::vector<std::uint8_t> msg;
    for (int i = 0; i < n; ++i)
      msg.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(siphash13(0, 0, msg), expected) << n;
  }

  TempFile empty({});
  EXPECT_EQ(file_fingerprint(empty.path.string()).value(), "bd60acb658c79e45");
  // Equal content under different names must give equal fingerprints, so the path may not enter
  // the hash.
  TempFile a(bytes("same content")), b(bytes("same content")), c(bytes("other content"));
  EXPECT_EQ(file_fingerprint(a.path.string()).value(), file_fingerprint(b.path.string()).value());
  EXPECT_NE(file_fingerprint(a.path.string()).value(), file_fingerprint(c.path.string()).value());
}

// The fingerprint of a file is hashed as it is read, in pieces that split the 8-byte blocks
// anywhere, and equals the one-shot hash of its message; a file that tells no size (/proc) is
// read whole first.
TEST(SipHash13, FingerprintsOfFilesReadInPieces) {
  // Rebuilds the hashed message independently: the file size as 8 bytes, lowest byte first,
  // followed by the content. For 65,536 bytes the prefix is 00 00 01 00 00 00 00 00.
  auto message_hash = [](const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> msg(8);
    for (int i = 0; i < 8; ++i)
      msg[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(data.size() >> (8 * i));
    msg.insert(msg.end(), data.begin(), data.end());
    char hex[17];
    // The hex is not padded, so a hash with leading zero digits gives a shorter string, and
    // file_fingerprint has to use the same form. 17 bytes hold the longest case, 16 digits and the
    // terminator.
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(siphash13(0, 0, msg)));
    return std::string(hex);
  };
  // With the 8-byte prefix, one byte of content ends in a partial block, 65,536 bytes end on a
  // block boundary, and 200,001 again leave one byte over.
  for (std::size_t n : {std::size_t{1}, std::size_t{65536}, std::size_t{200001}}) {
    auto data = random_bytes(n, static_cast<unsigned>(n));
    TempFile f(data);
    EXPECT_EQ(file_fingerprint(f.path.string()).value(), message_hash(data)) << n;
  }
  std::ifstream version("/proc/version", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(version)), {});
  // Without this check a failed open would leave text empty and the comparison below would test
  // nothing of the real content.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(file_fingerprint("/proc/version").value(), message_hash(bytes(text)));
}

TEST(Base64, MatchesCoreutilsBothWays) {
  // 12 to 21 bytes encode to 16 to 28 characters: a string grown out of its inline buffer.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 12u, 19u, 21u, 57u, 1000u}) {
    auto data = random_bytes(n, static_cast<unsigned>(n));
    TempFile f(data);
    // By default base64 breaks lines after 76 characters and ends with a newline; -w0 turns both
    // off, so the output can be compared as it is.
    std::string expected = run("base64 -w0 '" + f.path.string() + "'");
    EXPECT_EQ(base64_encode(data, Base64Alphabet::standard), expected) << n;
    EXPECT_EQ(base64_decode(expected, Base64Alphabet::standard).value(), data) << n;
    std::string url = expected;
    // The two alphabets differ only in these two characters, and the "=" padding stays in the URL
    // form too.
    for (char& ch : url)
      ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    EXPECT_EQ(base64_encode(data, Base64Alphabet::url_safe), url) << n;
    EXPECT_EQ(base64_decode(url, Base64Alphabet::url_safe).value(), data) << n;
  }
}

// The bits of the last symbol that fill no byte must be zero. In "aB==" the "B" is 000001 and its
// low four bits are left over, so it is refused. In "aGVsbG9=" the "9" is 111101 with two bits
// over, 01, while "8" is 111100 and passes.
TEST(Base64, DecodeErrors) {
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
    std::string error;
  };
  const auto S = Base64Alphabet::standard;
  const auto U = Base64Alphabet::url_safe;
  // Symbols are reported by byte value and offset from zero, and misplaced or surplus padding at
  // its first "=". One symbol beyond whole groups of four holds 6 bits, less than a byte, so it is
  // a length error; two or three beyond could be decoded and lack only their padding.
  const std::vector<Case> cases = {
      {"aGVsbG8=\n", S, "Invalid symbol 10, offset 8."},
      {"aGVs\n", S, "Invalid symbol 10, offset 4."},
      {"aGVsbG8\n", S, "Invalid symbol 10, offset 7."},
      {"aGVsbG8", S, "Invalid padding"},
      {"aGVsbA", S, "Invalid padding"},
      {"aGVsbA=", S, "Invalid padding"},
      {"aGVsb", S, "Invalid input length: 5"},
      {"a", S, "Invalid input length: 1"},
      {"aG=sbG8=", S, "Invalid symbol 61, offset 2."},
      {"aGVsbG=8", S, "Invalid symbol 61, offset 6."},
      {"aGVs=", S, "Invalid symbol 61, offset 4."},
      {"=", S, "Invalid symbol 61, offset 0."},
      {"aGVsbG8=====", S, "Invalid symbol 61, offset 7."},
      {"aB==", S, "Invalid last symbol 66, offset 1."},
      {"aGVsbG9=", S, "Invalid last symbol 57, offset 6."},
      {"ab+/", U, "Invalid symbol 43, offset 2."},
      {"ab/c", U, "Invalid symbol 47, offset 2."},
      {"ab-_", S, "Invalid symbol 45, offset 2."},
      {"ab_c", S, "Invalid symbol 95, offset 2."},
      {"aGVs bG8=", S, "Invalid symbol 32, offset 4."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text, c.alphabet);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_TRUE(base64_decode("", Base64Alphabet::standard).value().empty());
  EXPECT_EQ(base64_decode("aGVsbG8=", Base64Alphabet::standard).value(), bytes("hello"));
  // The symbols are 62, 63 and 60, or 111110 111111 111100, which regroup to 11111011 11111111 and
  // two spare zero bits: fb ff.
  EXPECT_EQ(base64_decode("-_8=", Base64Alphabet::url_safe).value(),
            (std::vector<std::uint8_t>{0xfb, 0xff}));
}

} // namespace
} // namespace tarn::workspace
