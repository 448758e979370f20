// Content-Length frame decoding and encoding.
#include "tarn/lsp/framing.hpp"

#include <cstring>

#include "tarn/ascii.hpp"
#include "tarn/utf8.hpp"

namespace tarn::lsp::framing {
namespace {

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

std::expected<std::optional<std::string>, FrameError> FrameDecoder::next() {
  while (!in_body_) {
    const auto lf = buffer_.find('\n', pos_);
    std::string_view line;
    if (lf == std::string::npos) {
      if (!ended_ || pos_ == buffer_.size()) {
        if (ended_)
          return std::unexpected(FrameError{FrameFailure::eof_in_headers, {}});
        return std::nullopt;
      }
      line = std::string_view(buffer_).substr(pos_); // the stream's last, unended line
      pos_ = buffer_.size();
    } else {
      line = std::string_view(buffer_).substr(pos_, lf + 1 - pos_);
      pos_ = lf + 1;
    }
    if (!valid_utf8(line)) {
      if (rule_ == HeaderRule::bridge)
        continue; // not a length line
      return std::unexpected(
          FrameError{FrameFailure::header_not_utf8, "stream did not contain valid UTF-8"});
    }
    const auto t = trim_unicode(line);
    if (t.empty()) {
      if (rule_ == HeaderRule::bridge && length_.value_or(0) == 0) {
        length_.reset();
        continue;
      }
      if (!length_)
        return std::unexpected(FrameError{FrameFailure::missing_length, {}});
      if (*length_ > max_length_)
        return std::unexpected(
            FrameError{FrameFailure::too_long, std::to_string(*length_), *length_});
      in_body_ = true;
      break;
    }
    std::string_view value;
    if (rule_ == HeaderRule::bridge) {
      constexpr std::string_view kBridgeName = "Content-Length: ";
      if (!t.starts_with(kBridgeName))
        continue;
      auto n = parse_length(trim_unicode(t.substr(kBridgeName.size())));
      length_ = n ? *n : 0; // the last one wins
      continue;
    }
    if (rule_ == HeaderRule::exact) {
      if (!t.starts_with(kExactName))
        continue;
      value = trim_unicode(t.substr(kExactName.size()));
    } else {
      const auto colon = t.find(':');
      if (colon == std::string_view::npos ||
          !tarn::ascii_iequal(trim_unicode(t.substr(0, colon)), "content-length"))
        continue;
      value = trim_unicode(t.substr(colon + 1));
    }
    auto n = parse_length(value);
    if (!n)
      return std::unexpected(FrameError{FrameFailure::invalid_length, std::move(n.error())});
    length_ = *n; // the last one wins
  }
  const auto n = static_cast<std::size_t>(*length_);
  if (buffer_.size() - pos_ < n) {
    if (ended_)
      return std::unexpected(FrameError{FrameFailure::eof_in_body, {}});
    // Room for the whole body at once.
    if (buffer_.capacity() < pos_ + n) {
      buffer_.erase(0, pos_);
      pos_ = 0;
      buffer_.reserve(n);
    }
    return std::nullopt;
  }
  std::string body = buffer_.substr(pos_, n);
  pos_ += n;
  in_body_ = false;
  length_.reset();
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ >= kReadChunk && pos_ * 2 >= buffer_.size()) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  return std::optional(std::move(body));
}

std::string header_for(std::size_t body_size) {
  return "Content-Length: " + std::to_string(body_size) + "\r\n\r\n";
}

std::string frame(std::string_view body) {
  const std::string head = header_for(body.size());
  std::string out;
  out.resize(head.size() + body.size());
  std::memcpy(out.data(), head.data(), head.size());
  std::memcpy(out.data() + head.size(), body.data(), body.size());
  return out;
}

} // namespace tarn::lsp::framing
