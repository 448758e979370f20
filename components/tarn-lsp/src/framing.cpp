// Content-Length frame decoding and encoding.
#include "tarn/lsp/framing.hpp"

#include <algorithm>
#include <cstring>

#include "tarn/ascii.hpp"
#include "tarn/utf8.hpp"

namespace tarn::lsp::framing {
namespace {

// Turns a byte stream into message bodies or errors, and puts the length header before bodies to
// be sent. feed() gives each byte to one of three states: dropping a skipped body, filling the
// current body, or collecting a header line. Finished bodies and errors share one queue in stream
// order, and next() takes them out one at a time. Once the input is over, end_of_stream() must be
// called, or next() goes on asking for more bytes instead of reporting the end.
constexpr std::string_view kExactName = "Content-Length:";

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The scalar value starting at s[i] and its length; the text is valid UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80)
    return {b, 1};
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(s[i + k] & 0x3F); };
  // The lead byte gives the length, and each continuation byte adds six bits: C2 A0 gives (2 << 6)
  // | 0x20 = 0xA0. Nothing is bounds-checked, so a cut-off sequence would read past the text.
  if (b < 0xE0)
    return {(static_cast<char32_t>(b & 0x1F) << 6) | cont(1), 2};
  if (b < 0xF0)
    return {(static_cast<char32_t>(b & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  return {(static_cast<char32_t>(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

} // namespace

std::string too_long_text(std::uint64_t n) {
  return "Content-Length " + std::to_string(n) + " exceeds the limit of " +
         std::to_string(kMaxContentLength) + " bytes";
}

std::expected<std::uint64_t, std::string> parse_length(std::string_view value) {
  if (value.empty())
    return std::unexpected(std::string("cannot parse integer from empty string"));
  // One leading plus is accepted, so "+5" gives 5, while "+" alone and "-5" are invalid digits.
  if (value[0] == '+' || value[0] == '-') {
    if (value.size() == 1 || value[0] == '-')
      return std::unexpected(std::string("invalid digit found in string"));
    value.remove_prefix(1);
  }
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : value) {
    if (c < '0' || c > '9')
      return std::unexpected(std::string("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps: after 1844674407370955161 a 5 still fits and a 6
    // does not. The scan goes on after an overflow, so a later non-digit is reported in preference
    // to the size.
    if (n > (UINT64_MAX - d) / 10)
      overflow = true;
    else
      n = n * 10 + d;
  }
  if (overflow)
    return std::unexpected(std::string("number too large to fit in target type"));
  return n;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [c, len] = decode_at(text, start);
    if (!white_space(c))
      break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Steps back over continuation bytes to the lead byte of the last character, since decode_at
    // must start there.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80)
      --k;
    auto [c, len] = decode_at(text, k);
    if (!white_space(c))
      break;
    end = k;
  }
  return text.substr(start, end - start);
}

void FrameDecoder::fail(FrameFailure failure, std::string cause, std::uint64_t length) {
  ready_.emplace_back(FrameError{failure, std::move(cause), length});
}

// The caller has already checked the length against max_length_.
void FrameDecoder::start_body(std::uint64_t length) {
  in_body_ = true;
  body_left_ = static_cast<std::size_t>(length);
  body_.clear();
  // Room grows with what arrives, so a length announced but never sent costs nothing.
  body_.reserve(std::min<std::size_t>(body_left_, kReadChunk));
}

// The length a trimmed header line gives under `rule`: nullopt for another header, the number
// error for a bad value.
std::optional<std::expected<std::uint64_t, std::string>> length_in(HeaderRule rule,
                                                                   std::string_view t) {
  std::string_view value;
  if (rule == HeaderRule::bridge) {
    constexpr std::string_view kBridgeName = "Content-Length: ";
    if (!t.starts_with(kBridgeName))
      return std::nullopt;
    auto n = parse_length(trim_unicode(t.substr(kBridgeName.size())));
    return n ? *n : 0; // a value that is not a number reads as 0
  }
  if (rule == HeaderRule::exact) {
    if (!t.starts_with(kExactName))
      return std::nullopt;
    value = trim_unicode(t.substr(kExactName.size()));
  } else {
    // This rule ignores case and allows space around the name, so "content-length : 12" gives 12.
    const auto colon = t.find(':');
    if (colon == std::string_view::npos ||
        !tarn::ascii_iequal(trim_unicode(t.substr(0, colon)), "content-length"))
      return std::nullopt;
    value = trim_unicode(t.substr(colon + 1));
  }
  return parse_length(value);
}

// Lines of an over-long block are read only for their length, so that the body can be dropped too.
// A bad number raises no second error and leaves an earlier length in place.
void FrameDecoder::skip_line(const LineSplitter& line) {
  const std::string_view text = line.line();
  if (line.dropped() != 0 || !valid_utf8(text))
    return;
  const auto t = trim_unicode(text);
  if (!t.empty()) {
    if (auto n = length_in(rule_, t); n && *n)
      length_ = **n; // the frame's body is skipped too
    return;
  }
  // The over-long block's empty line: its body is dropped, and the next frame starts after it.
  skipping_ = false;
  block_bytes_ = 0;
  if (length_ && *length_ <= max_length_)
    discard_left_ = static_cast<std::size_t>(*length_);
  length_.reset();
}

void FrameDecoder::header_line(std::string_view line) {
  if (!valid_utf8(line)) {
    if (rule_ != HeaderRule::bridge) // for the bridges, not a length line
      fail(FrameFailure::header_not_utf8, "stream did not contain valid UTF-8");
    return;
  }
  const auto t = trim_unicode(line);
  if (t.empty()) {
    block_bytes_ = 0;
    // Under the bridge rule a block with no length, or with length 0, yields neither a body nor an
    // error.
    if (rule_ == HeaderRule::bridge && length_.value_or(0) == 0) {
      length_.reset();
      return;
    }
    if (!length_)
      return fail(FrameFailure::missing_length);
    if (*length_ > max_length_)
      return fail(FrameFailure::too_long, std::to_string(*length_), *length_);
    start_body(*length_);
    length_.reset();
    return;
  }
  auto n = length_in(rule_, t);
  if (!n)
    return;
  if (!*n)
    return fail(FrameFailure::invalid_length, std::move(n->error()));
  length_ = **n; // the last one wins
}

void FrameDecoder::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (discard_left_ > 0) {
      const std::size_t n = std::min(discard_left_, bytes.size());
      bytes.remove_prefix(n);
      discard_left_ -= n;
    } else if (in_body_) {
      const std::size_t n = std::min(body_left_, bytes.size());
      // Doubles the capacity but stops at the full body size. With 8192 of 20000 bytes held in a
      // full buffer, 4096 more raise it to 16384, and the next growth goes to 20000.
      if (body_.capacity() < body_.size() + n)
        body_.reserve(
            std::max(body_.size() + n, std::min(body_.size() + body_left_, body_.capacity() * 2)));
      body_.append(bytes.data(), n);
      bytes.remove_prefix(n);
      body_left_ -= n;
    } else {
      bytes.remove_prefix(line_.take(bytes));
      const std::size_t block = block_bytes_ + line_.line().size() + line_.dropped();
      // Checked before the line is complete, so a line that never ends still fails. skipping_
      // keeps this to one error per block.
      if (!skipping_ && block > kMaxHeaderBlock) {
        fail(FrameFailure::header_too_long, std::string(kHeaderTooLongText));
        skipping_ = true;
      }
      if (!line_.complete())
        continue;
      if (skipping_) {
        skip_line(line_);
      } else {
        block_bytes_ = block;
        header_line(line_.line());
      }
      line_.clear();
    }
    // Stands outside the branches so that a body of length 0 is queued as soon as its header block
    // ends, without waiting for another byte.
    if (in_body_ && body_left_ == 0) {
      in_body_ = false;
      ready_bytes_ += body_.size();
      ready_.emplace_back(std::move(body_));
      body_.clear();
    }
  }
}

void FrameDecoder::end_of_stream() {
  if (ended_)
    return;
  ended_ = true;
  // A body cut short leaves in_body_ set, which is how next() tells an end in the body from one in
  // the headers.
  if (in_body_ || (line_.line().empty() && line_.dropped() == 0))
    return;
  // The stream's last, unended line.
  if (skipping_)
    skip_line(line_);
  else
    header_line(line_.line());
  line_.clear();
  // A last line of only spaces still closes the header block and may start a body, and feed() will
  // not run again to queue an empty one.
  if (in_body_ && body_left_ == 0) { // a body of length 0
    in_body_ = false;
    ready_.emplace_back(std::string());
  }
}

// An empty optional means more bytes are needed. After the end, what is queued still comes out
// first, then every call returns the same end error.
std::expected<std::optional<std::string>, FrameError> FrameDecoder::next() {
  if (ready_.empty()) {
    if (!ended_)
      return std::nullopt;
    return std::unexpected(
        FrameError{in_body_ ? FrameFailure::eof_in_body : FrameFailure::eof_in_headers, {}});
  }
  Result r = std::move(ready_.front());
  ready_.pop_front();
  if (auto* error = std::get_if<FrameError>(&r))
    return std::unexpected(std::move(*error));
  auto& body = std::get<std::string>(r);
  // The size must be taken off before the move empties the body.
  ready_bytes_ -= body.size();
  return std::optional(std::move(body));
}

std::size_t FrameDecoder::buffered() const {
  return ready_bytes_ + line_.line().size() + body_.size();
}

std::string header_for(std::size_t body_size) {
  return "Content-Length: " + std::to_string(body_size) + "\r\n\r\n";
}

// The length counts bytes, not characters: "{}" becomes "Content-Length: 2", a blank line, then
// the body.
std::string frame(std::string_view body) {
  const std::string head = header_for(body.size());
  std::string out;
  out.resize(head.size() + body.size());
  std::memcpy(out.data(), head.data(), head.size());
  std::memcpy(out.data() + head.size(), body.data(), body.size());
  return out;
}

} // namespace tarn::lsp::framing
