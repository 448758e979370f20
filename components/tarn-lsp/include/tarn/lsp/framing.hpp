// Content-Length framing, shared by every peer that speaks it (language servers, debug adapters,
// extension bridges): header lines closed by an empty line, then exactly Content-Length bytes.
//
// FrameDecoder is a push decoder: the owner of the stream feeds it the bytes it reads (in chunks of
// kReadChunk) and asks for the next complete body. It never reads by itself, so the same decoder
// serves blocking pipes, an I/O loop, and a writer that must keep draining the peer's output while
// its own frame is written. An announced length above kMaxContentLength is refused before
// anything is allocated for the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::lsp::framing {

inline constexpr std::uint64_t kMaxContentLength = 134217728;
inline constexpr std::size_t kReadChunk = 8192;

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
};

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

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The stream has ended: a last line without its line feed still counts, and where more bytes
  // would be needed next() fails with eof_in_headers or eof_in_body.
  void end_of_stream() { ended_ = true; }

  // The next complete body; nullopt while more bytes are needed. After an error the decoder is
  // left inside the frame.
  std::expected<std::optional<std::string>, FrameError> next();
  // Bytes fed but not yet consumed.
  std::size_t buffered() const { return buffer_.size() - pos_; }

private:
  HeaderRule rule_;
  std::uint64_t max_length_;
  std::string buffer_;
  std::size_t pos_ = 0; // start of the unconsumed bytes
  bool ended_ = false;
  bool in_body_ = false;
  std::optional<std::uint64_t> length_;
};

// "Content-Length: {n}\r\n\r\n"
std::string header_for(std::size_t body_size);
// Header and body in one buffer of exactly their combined size.
std::string frame(std::string_view body);

} // namespace tarn::lsp::framing
