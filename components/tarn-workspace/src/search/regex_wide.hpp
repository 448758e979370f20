// PCRE2's 32-bit library, for the expressions whose compiled program outgrows the 8-bit
// library's (its offsets are 16 bits wide, so its programs stop at 64 KiB, while the size limit
// the search keeps allows far larger ones: a group repeated a hundred thousand times, thousands of
// alternatives). Subjects stay UTF-8 for the caller: they are read as code points here and every
// offset is mapped back to bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::workspace::detail {

class WideCode {
public:
  // `pattern` is the front end's PCRE2 text (ASCII: other characters are written as \x{...});
  // the error is PCRE2's error code.
  static std::expected<std::unique_ptr<WideCode>, int>
  compile(std::string_view pattern, std::uint32_t options, std::uint32_t nest_limit);
  ~WideCode();
  WideCode(const WideCode&) = delete;
  WideCode& operator=(const WideCode&) = delete;

  std::uint32_t capture_count() const;
  int group_number(const std::string& name) const;

private:
  friend class WideScratch;
  explicit WideCode(void* code) : code_(code) {}
  void* code_;
};

// Per-thread matching state, with the subject last read.
class WideScratch {
public:
  WideScratch(std::uint32_t match_limit, std::uint32_t depth_limit);
  ~WideScratch();
  WideScratch(const WideScratch&) = delete;
  WideScratch& operator=(const WideScratch&) = delete;

  // Reads `subject` (valid UTF-8) as code points, unless it is the one read last.
  void load(std::string_view subject);
  // pcre2_match at the byte offset `at` (a character boundary); PCRE2's result code.
  int match(const WideCode& code, std::size_t at, std::uint32_t options);
  // pcre2_dfa_match from `at`: PCRE2's result code, and where the first match starts.
  int first_match_start(const WideCode& code, std::size_t at, std::uint32_t options,
                        std::size_t& start);
  // Group `n` of the last match in bytes; nullopt when it did not take part or does not exist.
  std::optional<std::pair<std::size_t, std::size_t>> group(int n) const;

private:
  std::size_t unit_at(std::size_t byte) const;

  void* match_data_;
  void* match_context_;
  void* jit_stack_;
  std::string subject_;              // the subject read last
  std::vector<std::uint32_t> units_; // its code points
  std::vector<std::size_t> offsets_; // the byte offset of each, and the length at the end
};

} // namespace tarn::workspace::detail
