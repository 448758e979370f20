// Content-Length framing: header rules of both peers, the length bound, end of stream in headers
// and in bodies, and frames split at every byte boundary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/lsp/framing.hpp"

namespace tarn::lsp::framing {
namespace {

// Feeds `bytes` whole, ends the stream, and describes every frame and the final failure.
std::string decode(HeaderRule rule, std::string_view bytes,
                   std::uint64_t max_length = kMaxContentLength) {
  FrameDecoder d(rule, max_length);
  d.feed(bytes);
  d.end_of_stream();
  std::string out;
  while (true) {
    auto r = d.next();
    if (!r) {
      const char* names[] = {"header_not_utf8", "invalid_length", "too_long",
                             "missing_length",  "eof_in_headers", "eof_in_body",
                             "header_too_long"};
      out += names[static_cast<int>(r.error().failure)];
      if (!r.error().cause.empty())
        out += "(" + r.error().cause + ")";
      return out;
    }
    EXPECT_TRUE(r->has_value());
    if (!*r)
      return out + "stuck";
    out += "[" + **r + "]";
  }
}

TEST(Framing, LanguageServerHeaders) {
  const auto any = HeaderRule::any_case;
  const std::pair<std::string, std::string> cases[] = {
      {"content-length: 3\r\n\r\nabc", "[abc]eof_in_headers"},
      {"CONTENT-LENGTH:3\r\n\r\nabc", "[abc]eof_in_headers"},
      {"Content-Length :  +3  \r\n\r\nabc", "[abc]eof_in_headers"},
      {"Content-Length: 3\n\nabc", "[abc]eof_in_headers"},
      {"Content-Type: x\r\nno colon\r\nContent-Length: 3\r\nX-Other: 9\r\n\r\nabc",
       "[abc]eof_in_headers"},
      {"Content-Length: 9\r\nContent-Length: 3\r\n\r\nabc", "[abc]eof_in_headers"},
      {"Content-Length: 3\r\n   \r\nabc", "[abc]eof_in_headers"},
      {"Content-Length: 3\r\n\xC2\xA0\xE2\x80\x83\r\nabc", "[abc]eof_in_headers"},
      {"Content-Length: 0\r\n\r\n", "[]eof_in_headers"},
      {"Content-Length: 1\r\n\r\nab Content-Length: 1\r\n\r\nc", "[a]missing_length"},
      {"Content-Length: 1\r\n\r\naContent-Length: 1\r\n\r\nb", "[a][b]eof_in_headers"},
      {"", "eof_in_headers"},
      {"Content-Length: 3\r\n", "eof_in_headers"},
      {"Content-Length: 3", "eof_in_headers"},
      {"Content-Length: 3\r\n\r\nab", "eof_in_body"},
      {"Content-Length: 3\r\n  ", "eof_in_body"},
      {"Content-Length: -17\r\n\r\n", "invalid_length(invalid digit found in string)"},
      {"Content-Length: \r\n\r\n", "invalid_length(cannot parse integer from empty string)"},
      {"Content-Length: +\r\n\r\n", "invalid_length(invalid digit found in string)"},
      {"Content-Length: ++1\r\n\r\n", "invalid_length(invalid digit found in string)"},
      {"Content-Length: 1 7\r\n\r\n", "invalid_length(invalid digit found in string)"},
      {"Content-Length: 18446744073709551616\r\n\r\n",
       "invalid_length(number too large to fit in target type)"},
      {"Content-Length: 18446744073709551615\r\n\r\n", "too_long(18446744073709551615)"},
      {"Content-Length: 100000000000\r\n\r\n", "too_long(100000000000)"},
      {"Content-Length: 134217729\r\n\r\n", "too_long(134217729)"},
      // The bound is checked on the length that counts: the last one.
      {"Content-Length: 134217729\r\nContent-Length: 2\r\n\r\nab", "[ab]eof_in_headers"},
      {"X: 1\r\n\r\n", "missing_length"},
      {"\r\n", "missing_length"},
      {"Content-Length: 1\xFF\r\n\r\nx", "header_not_utf8(stream did not contain valid UTF-8)"},
      {"Content-Length-X: 3\r\n\r\n", "missing_length"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(decode(any, in), want) << in;
}

TEST(Framing, DebugAdapterHeaders) {
  const auto exact = HeaderRule::exact;
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Length:+12\r\n\r\n123456789012", "[123456789012]eof_in_headers"},
      {"Content-Length:  12  \r\n\r\n123456789012", "[123456789012]eof_in_headers"},
      {"Content-Length: 1\nX: y\n\nz", "[z]eof_in_headers"},
      {"  Content-Length: 1\r\n\r\nz", "[z]eof_in_headers"},
      {"Content-Length: 9\r\nContent-Length: 1\r\n\r\nz", "[z]eof_in_headers"},
      {"content-length: 12\r\n\r\n123456789012", "missing_length"},
      {"Content-Length : 1\r\n\r\nz", "missing_length"},
      {"Content-Length:-1\r\n\r\n", "invalid_length(invalid digit found in string)"},
      {"Content-Length:12abc\r\n\r\n", "invalid_length(invalid digit found in string)"},
      {"Content-Length:\r\n\r\n", "invalid_length(cannot parse integer from empty string)"},
      {"Content-Length: 100000000000\r\n\r\n", "too_long(100000000000)"},
      {"Content-Length: 5\r\n\r\nab", "eof_in_body"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(decode(exact, in), want) << in;
}

TEST(Framing, ExtensionBridgeHeaders) {
  const auto bridge = HeaderRule::bridge;
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Length: 3\r\n\r\nabc", "[abc]eof_in_headers"},
      {"Content-Type: x\r\nContent-Length: +3  \r\nX: 1\r\n\r\nabc", "[abc]eof_in_headers"},
      // Without the space the line is not a length: the block has no body.
      {"Content-Length:3\r\n\r\nContent-Length: 1\r\n\r\nz", "[z]eof_in_headers"},
      {"content-length: 1\r\n\r\nContent-Length: 1\r\n\r\nz", "[z]eof_in_headers"},
      // A length that is not a number reads as 0; a block of length 0 is passed over.
      {"Content-Length: x1\r\n\r\nContent-Length: 0\r\n\r\nContent-Length: 1\r\n\r\nz",
       "[z]eof_in_headers"},
      {"X\xFF: 1\r\nContent-Length: 1\r\n\r\nz", "[z]eof_in_headers"},
      {"Content-Length: 9\r\nContent-Length: 1\r\n\r\nz", "[z]eof_in_headers"},
      {"Content-Length: 67108865\r\n\r\n", "too_long(67108865)"},
      {"Content-Length: 100000000000\r\n\r\n", "too_long(100000000000)"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(decode(bridge, in, 67108864), want) << in;
}

TEST(Framing, FramesSplitAnywhereDecodeTheSame) {
  std::string stream;
  std::vector<std::string> bodies;
  for (int i = 0; i < 6; ++i) {
    bodies.push_back(std::string(static_cast<std::size_t>(i * 997 % 300), 'a' + i) + "\xC3\xA9");
    stream += "X-Note: " + std::to_string(i) + "\r\n" + frame(bodies.back());
  }
  for (std::size_t step : {1u, 2u, 7u, 64u, 8192u}) {
    FrameDecoder d(HeaderRule::any_case);
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      d.feed(std::string_view(stream).substr(at, step));
      while (true) {
        auto r = d.next();
        ASSERT_TRUE(r) << step;
        if (!*r)
          break;
        got.push_back(**r);
      }
    }
    EXPECT_EQ(got, bodies) << step;
    EXPECT_EQ(d.buffered(), 0u);
  }
}

// Feeds `bytes` in pieces of `step`, going on after errors, and describes what came out.
std::string decode_on(HeaderRule rule, std::string_view bytes, std::size_t step) {
  FrameDecoder d(rule);
  std::string out;
  auto take = [&] {
    while (true) {
      auto r = d.next();
      if (!r) {
        out += r.error().failure == FrameFailure::header_too_long ? "<too long>" : "<error>";
        if (r.error().failure == FrameFailure::eof_in_headers ||
            r.error().failure == FrameFailure::eof_in_body)
          return;
        continue;
      }
      if (!*r)
        return;
      out += "[" + **r + "]";
    }
  };
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    d.feed(bytes.substr(at, step));
    take();
  }
  d.end_of_stream();
  take();
  return out;
}

TEST(Framing, HeaderBlockIsBounded) {
  const std::string line = "X-Junk: " + std::string(90, 'j') + "\r\n"; // 100 bytes
  const std::string fits = std::string(65536 - 21 - 2, 'p');
  const std::pair<std::string, std::string> cases[] = {
      // 65,536 bytes with its empty line: kept.
      {"X: " + fits.substr(3) + "\r\nContent-Length: 1\r\n\r\na", "[a]<error>"},
      // One more: the frame fails, its body is skipped, the next one reads.
      {"X: " + fits.substr(2) + "\r\nContent-Length: 1\r\n\r\na" + frame("b"),
       "<too long>[b]<error>"},
      // Many short lines, then the frame's own length line and a body.
      {[&] {
         std::string s;
         for (int i = 0; i < 700; ++i)
           s += line;
         return s + "Content-Length: 2\r\n\r\nzz" + frame("ok");
       }(),
       "<too long>[ok]<error>"},
      // One line without a line feed, then the stream ends.
      {std::string(200000, 'x'), "<too long><error>"},
      // A length before the junk still tells how much body to skip.
      {"Content-Length: 1\r\nX: " + std::string(70000, 'y') + "\r\n\r\nq" + frame("r"),
       "<too long>[r]<error>"},
      // A block without a length has no body.
      {"X: " + std::string(70000, 'y') + "\r\n\r\n" + frame("s"), "<too long>[s]<error>"},
  };
  for (const auto& [in, want] : cases)
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{8192}, in.size()})
      EXPECT_EQ(decode_on(HeaderRule::any_case, in, step), want) << in.substr(0, 40) << " " << step;
}

// A flood of header lines, or one line that never ends, is scanned as it arrives and not kept:
// what the decoder holds stays within the block's bound.
TEST(Framing, FloodIsNotHeld) {
  for (auto rule : {HeaderRule::any_case, HeaderRule::exact, HeaderRule::bridge}) {
    FrameDecoder d(rule);
    const std::string junk = [] {
      std::string s;
      while (s.size() < kReadChunk)
        s += "X-Junk: abcdefghijklmnopqrstuvwxyz\r\n";
      return s;
    }();
    const std::string endless(kReadChunk, 'x');
    std::size_t errors = 0, most = 0;
    // Each flood is followed by the empty line that ends its block.
    for (const auto& [chunk, end] : {std::pair{&junk, "\r\n"}, {&endless, "\r\n\r\n"}}) {
      for (int i = 0; i < 4096; ++i) { // 32 MiB each
        d.feed(*chunk);
        most = std::max(most, d.buffered());
        for (auto r = d.next(); !r || *r; r = d.next()) {
          ASSERT_FALSE(r) << "a body from junk";
          EXPECT_EQ(r.error().failure, FrameFailure::header_too_long);
          EXPECT_EQ(r.error().cause, "header block longer than 65536 bytes");
          ++errors;
        }
      }
      d.feed(end);
    }
    EXPECT_EQ(errors, 2u);
    EXPECT_LE(most, kMaxHeaderBlock + 1);
    d.feed(frame("{}"));
    auto r = d.next();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "{}");
  }
}

TEST(Framing, WriterAndTrim) {
  EXPECT_EQ(frame("{}"), "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(frame(""), "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(header_for(1234567), "Content-Length: 1234567\r\n\r\n");
  EXPECT_EQ(trim_unicode("\t \xE3\x80\x80x y\xE2\x80\xA8\r\n"), "x y");
  EXPECT_EQ(trim_unicode("\xC2\xA0"), "");
  EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(too_long_text(100000000000), "Content-Length 100000000000 exceeds the limit of "
                                         "134217728 bytes");
}

} // namespace
} // namespace tarn::lsp::framing
