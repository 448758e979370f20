// gzip members: fixed header, round trips, interop with the gzip tool, and each decode failure.
#include <gtest/gtest.h>

#include <zlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "tarn/workspace/archive/gzip.hpp"

namespace tarn::workspace {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Checks gzip_encode and gzip_decode against each other, against the gzip command and against
// members assembled byte by byte. The helpers make repeatable input and run a shell command over
// it. The tests then compare exact bytes for the good cases and exact error texts for the bad
// ones, so a reworded message fails here too.
Bytes text(std::string_view s) {
  return {s.begin(), s.end()};
}

// The input goes through a file, not a second pipe, so a large input cannot block against output
// that nobody is reading yet. The stream is a temporary, closed at its semicolon, so the data is
// complete before the command starts.
Bytes pipe_through(const std::string& cmd, const Bytes& input) {
  const fs::path in = fs::temp_directory_path() / ("tarn-gz-" + std::to_string(::getpid()));
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()),
             static_cast<std::streamsize>(input.size()));
  Bytes out;
  FILE* p = ::popen((cmd + " < '" + in.string() + "'").c_str(), "r");
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p))
    out.insert(out.end(), buf.data(), buf.data() + n);
  ::pclose(p);
  fs::remove(in);
  return out;
}

// The fixed seed gives the same bytes on each run, and ten symbols keep them compressible. n may
// be 0.
Bytes sample(std::size_t n) {
  std::mt19937 gen(42);
  Bytes v(n);
  for (auto& b : v)
    b = static_cast<std::uint8_t>("abcdefgh \n"[gen() % 10]);
  return v;
}

TEST(Gzip, HeaderTrailerAndRoundTrip) {
  for (std::size_t n : {0u, 1u, 1000u, 300000u}) {
    Bytes data = sample(n);
    Bytes member = gzip_encode(data).value();
    // 18 is the 10-byte fixed header plus the 8-byte trailer.
    ASSERT_GE(member.size(), 18u);
    EXPECT_EQ(Bytes(member.begin(), member.begin() + 10),
              (Bytes{31, 139, 8, 0, 0, 0, 0, 0, 0, 255}));
    EXPECT_EQ(gzip_decode(member).value(), data) << n;
    // Holds because the header's time field is zero, as checked above.
    EXPECT_EQ(gzip_encode(data).value(), member) << "same input, same bytes";
    // The gzip tool reads ours, and we read its (which carries a file name field).
    EXPECT_EQ(pipe_through("gzip -dc", member), data) << n;
    EXPECT_EQ(gzip_decode(pipe_through("gzip -9 -c", data)).value(), data) << n;
  }
  // The trailer is the CRC-32 and the length, and both are 0 for empty data.
  Bytes empty = gzip_encode({}).value();
  EXPECT_EQ(Bytes(empty.end() - 8, empty.end()), Bytes(8, 0));
}

TEST(Gzip, OptionalHeaderFieldsAndHeaderCrc) {
  Bytes body = gzip_encode(text("payload")).value();
  // FEXTRA + FNAME + FCOMMENT + FHCRC, built by hand.
  Bytes head = {0x1f, 0x8b, 8, 0x1e, 0, 0, 0, 0, 0, 3, 2, 0, 'x', 'y', 'n', 0, 'c', 0};
  // The header checksum is the low 16 bits of the CRC-32 over all header bytes before it, so it is
  // computed before the two pushes.
  std::uint32_t crc =
      static_cast<std::uint32_t>(crc32(0, head.data(), static_cast<uInt>(head.size())));
  head.push_back(static_cast<std::uint8_t>(crc));
  head.push_back(static_cast<std::uint8_t>(crc >> 8));
  Bytes member = head;
  // Skips the encoder's own 10-byte header, which has no optional fields, and keeps its deflate
  // data and trailer.
  member.insert(member.end(), body.begin() + 10, body.end());
  EXPECT_EQ(gzip_decode(member).value(), text("payload"));
  // Flips a bit in the second header checksum byte; the body and trailer stay valid.
  member[head.size() - 1] ^= 1;
  EXPECT_EQ(gzip_decode(member).error(),
            "Decompression error: corrupt gzip stream does not have a matching checksum");
}

TEST(Gzip, DecodeFailures) {
  const Bytes good = gzip_encode(text("hello hello hello")).value();
  // Works on a copy, so each case differs from the good member by one change.
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  const std::string prefix = "Decompression error: ";
  // In the trailer the CRC fills the four bytes ending at size - 5 and the length the last four,
  // so the two bit flips hit one field each. Flag 0x20 is a reserved bit. The 0xff after the last
  // case's header announces block type 3, which deflate does not define.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "unexpected end of file"},
      {{0x1f, 0x8b}, "unexpected end of file"},
      {Bytes(good.begin(), good.begin() + 12), "unexpected end of file"},
      {Bytes(good.begin(), good.end() - 1), "unexpected end of file"},
      {with([](Bytes& b) { b.back() ^= 1; }),
       "corrupt gzip stream does not have a matching checksum"},
      {with([](Bytes& b) { b[b.size() - 5] ^= 1; }),
       "corrupt gzip stream does not have a matching checksum"},
      {with([](Bytes& b) { b[0] = 0x1e; }), "invalid gzip header"},
      {with([](Bytes& b) { b[2] = 7; }), "invalid gzip header"},
      {with([](Bytes& b) { b[3] = 0x20; }), "invalid gzip header"},
      {{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0},
       "corrupt deflate stream"},
  };
  for (const auto& [input, cause] : cases) {
    auto r = gzip_decode(input);
    ASSERT_FALSE(r) << cause;
    EXPECT_EQ(r.error(), prefix + cause);
  }
}

TEST(Gzip, OnlyTheFirstMemberIsRead) {
  Bytes two = gzip_encode(text("first")).value();
  Bytes second = gzip_encode(text("second")).value();
  // Two members in a row form a valid gzip file; this decoder returns the first and does not treat
  // the rest as an error.
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(gzip_decode(two).value(), text("first"));
}

TEST(Gzip, OutputLimit) {
  // The limit is inclusive: exactly this many bytes decode, and one more is refused. Zeros keep
  // the compressed members small.
  Bytes at_limit(kGzipOutputLimit, 0);
  Bytes member = gzip_encode(at_limit).value();
  auto ok = gzip_decode(member);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kGzipOutputLimit);
  at_limit.push_back(0);
  auto over = gzip_decode(gzip_encode(at_limit).value());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Decompressed data exceeds 100 MB limit");
}

} // namespace
} // namespace tarn::workspace
