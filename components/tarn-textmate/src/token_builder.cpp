// The line token builder: text and binary token lists, newline token removal.
#include "tarn/textmate/grammar/token_builder.hpp"

namespace tarn::textmate {
namespace {

// Room for the first eight tokens of a line at once rather than in doublings from one.
constexpr std::size_t kFirstBinaryEntries = 16;

std::vector<std::string> names_of(const ScopeStack* s) {
  return s && s->scope_path ? s->scope_path->names() : std::vector<std::string>{};
}

} // namespace

void LineTokenBuilder::produce(const ScopeStack* scopes, std::uint64_t end) {
  // Tokens lie end to end: each starts where the last one stopped, and an end already covered is
  // ignored. That lets the scanner call this for text a nested capture has already produced.
  if (last_end_ >= end)
    return;
  if (!emit_binary_) {
    tokens_.push_back({names_of(scopes), last_end_, end});
  } else {
    const std::uint32_t meta = scopes ? scopes->metadata.bits() : 0;
    // Entries come in pairs of start and metadata. When the metadata repeats, the last pair simply
    // reaches further, as no end is stored.
    if (!(merge_allowed_ && !binary_.empty() && binary_.back() == meta)) {
      if (binary_.capacity() == 0)
        binary_.reserve(kFirstBinaryEntries);
      binary_.push_back(last_end_ > 0xFFFFFFFFull ? 0xFFFFFFFFu
                                                  : static_cast<std::uint32_t>(last_end_));
      binary_.push_back(meta);
    }
  }
  last_end_ = end;
}

std::vector<LineToken> LineTokenBuilder::get_result(const ScopeStack* scopes,
                                                    std::uint64_t line_length) && {
  // For "ab" plus newline the length is 3, and a token starting at 2 holds nothing but the
  // newline.
  if (!tokens_.empty() && tokens_.back().start_index == line_length - 1)
    tokens_.pop_back();
  // An empty line loses its only token above, so one token over the whole length takes its place.
  if (tokens_.empty())
    tokens_.push_back({names_of(scopes), 0, line_length});
  return std::move(tokens_);
}

std::vector<std::uint32_t> LineTokenBuilder::get_binary_result(const ScopeStack* scopes,
                                                               std::uint64_t line_length) && {
  if (binary_.size() >= 2 && binary_[binary_.size() - 2] == line_length - 1)
    binary_.resize(binary_.size() - 2);
  if (binary_.empty()) {
    binary_.push_back(0);
    binary_.push_back(scopes ? scopes->metadata.bits() : 0);
  }
  return std::move(binary_);
}

} // namespace tarn::textmate
