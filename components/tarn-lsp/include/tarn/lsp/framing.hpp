// Content-Length framing, shared by every peer that speaks it (language servers, debug adapters,
// extension bridges): header lines closed by an empty line, then exactly Content-Length bytes.
//
// FrameDecoder is a push decoder: the owner of the stream feeds it the bytes it reads (in chunks of
// kReadChunk) and asks for the next complete body. It never reads by itself, so the same decoder
// serves blocking pipes, an I/O loop, and a writer that must keep draining the peer's output while
// its own frame is written. A peer that floods or writes junk costs bounded memory and work: bytes
// are decoded as they are fed and each is scanned once; a header block (its lines together) is
// held only up to kMaxHeaderBlock bytes, past which the frame fails and the rest of that frame
// (its block up to the empty line, and the body its length announces) is skipped without being
// kept; an announced length above the decoder's limit
// is refused before anything is allocated for the body. What is kept between feed() and next() is
// the complete bodies and errors not yet taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tarn/line_splitter.hpp"

namespace tarn::lsp::framing {

inline constexpr std::uint64_t kMaxContentLength = 134217728;
inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kMaxHeaderBlock = 65536;

// How the length header is recognised.
enum class HeaderRule {
  // Split at the first ':', trim both parts; the name matches "content-length" in any case.
  any_case,
  // The trimmed line begins with exactly "Content-Length:".
  exact,
  // The extension bridges' reading: the trimmed line begins with exactly "Content-Length: " (one
  // space); a value that is not a number reads as 0, and a block whose length is 0 or missing
  // has no body and is passed over.
  bridge,
};

enum class FrameFailure {
  header_not_utf8, // a header line that is not UTF-8
  invalid_length,  // cause: the number error
  too_long,        // above the decoder's limit; cause: the announced length
  missing_length,  // the header block ended without a length
  eof_in_headers,  // the stream ended where a header line was awaited
  eof_in_body,     // the stream ended inside a body
  header_too_long, // the header block passed kMaxHeaderBlock; cause: kHeaderTooLongText
};

inline constexpr std::string_view kHeaderTooLongText = "header block longer than 65536 bytes";

struct FrameError {
  FrameFailure failure;
  std::string cause;
  std::uint64_t length = 0; // for too_long
};

// "Content-Length {n} exceeds the limit of 134217728 bytes"
std::string too_long_text(std::uint64_t n);

// Parses a header value as an unsigned 64-bit decimal: an optional '+', then digits only. The error
// is the kind of number error: "cannot parse integer from empty string", "invalid digit found in
// string" or "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_length(std::string_view value);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

class FrameDecoder {
public:
  explicit FrameDecoder(HeaderRule rule, std::uint64_t max_length = kMaxContentLength)
      : rule_(rule), max_length_(max_length) {}

  void feed(std::string_view bytes);
  // The stream has ended: a last line without its line feed still counts, and where more bytes
  // would be needed next() fails with eof_in_headers or eof_in_body.
  void end_of_stream();

  // The next complete body; nullopt while more bytes are needed. After an error the decoder goes
  // on inside the frame (after header_too_long: with the next frame).
  std::expected<std::optional<std::string>, FrameError> next();
  // Bytes fed but not yet taken by next().
  std::size_t buffered() const;

private:
  using Result = std::variant<std::string, FrameError>;
  // One header line (with its line feed, unless it is the stream's last).
  void header_line(std::string_view line);
  // A line of an over-long header block: its empty line ends the skipping.
  void skip_line(const LineSplitter& line);
  void fail(FrameFailure failure, std::string cause = {}, std::uint64_t length = 0);
  void start_body(std::uint64_t length);

  HeaderRule rule_;
  std::uint64_t max_length_;
  LineSplitter line_{kMaxHeaderBlock + 1};
  std::size_t block_bytes_ = 0;  // header bytes of the current block before the current line
  bool skipping_ = false;        // dropping the rest of an over-long header block
  std::size_t discard_left_ = 0; // body bytes of an over-long block's frame still to drop
  bool ended_ = false;
  bool in_body_ = false;
  std::optional<std::uint64_t> length_;
  std::string body_;
  std::size_t body_left_ = 0;
  std::deque<Result> ready_;
  std::size_t ready_bytes_ = 0;
};

// "Content-Length: {n}\r\n\r\n"
std::string header_for(std::size_t body_size);
// Header and body in one buffer of exactly their combined size.
std::string frame(std::string_view body);

} // namespace tarn::lsp::framing
