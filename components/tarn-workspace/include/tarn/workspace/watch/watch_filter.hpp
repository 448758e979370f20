// The event filter's two tests for file watches: ignore patterns (shell-style globs compiled into
// one set) and the extension set, plus the path-text helpers they share with the watch pipeline.
//
// Glob syntax: `*`, `?`, `[...]`, `[!...]`, `{a,b}` and `**` for any number of path components.
// Matching is case-sensitive, `*` and `?` also match '/', and a backslash (in a pattern or in a
// text) stands for '/'.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarn::workspace {

// One compiled glob; matches whole texts.
class WatchGlob {
public:
  // Error: the matcher's cause ("unclosed character class; missing ']'", ...).
  static std::expected<WatchGlob, std::string> compile(std::string_view pattern);
  bool matches(std::string_view text) const; // `text` must be valid UTF-8

  struct Code;

private:
  std::shared_ptr<const Code> code_;
};

// All the patterns of one list; answers whether any of them matches a text.
class IgnoreSet {
public:
  explicit IgnoreSet(std::vector<WatchGlob> globs) : globs_(std::move(globs)) {}
  bool matches(std::string_view text) const;

private:
  std::vector<WatchGlob> globs_;
};

// An empty list gives no set at all; the first pattern that does not compile gives
// "Invalid pattern '<pattern>': <cause>".
std::expected<std::optional<IgnoreSet>, std::string>
compile_ignore_patterns(const std::vector<std::string>& patterns);

// A watch's ignore set, shared between its registry entry (which may replace it) and its event
// filter (which reads it for every change); guarded by a lock of its own.
class SharedIgnoreSet {
public:
  explicit SharedIgnoreSet(std::optional<IgnoreSet> set) : set_(std::move(set)) {}
  void replace(std::optional<IgnoreSet> set) {
    std::unique_lock lock(mutex_);
    set_ = std::move(set);
  }
  bool is_ignored(std::string_view path) const;

private:
  mutable std::shared_mutex mutex_;
  std::optional<IgnoreSet> set_;
};

// Lower-cased extensions (without a dot) that a changed path must have.
using ExtensionSet = std::unordered_set<std::string>;
ExtensionSet build_extension_set(const std::vector<std::string>& extensions);

// The whole path, then each component alone (the root as "/").
bool is_ignored_path(std::string_view path, const IgnoreSet* set);
// The file name's extension, lower-cased, is in the set; no set lets everything through.
bool has_allowed_extension(std::string_view path, const ExtensionSet* set);

// Path-text helpers of the watch pipeline.
bool watch_valid_utf8(std::string_view bytes);
// Each maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string watch_lossy_text(std::string_view bytes);
// Full Unicode lower-casing.
std::string watch_lower(std::string_view text);
// A key under which two paths are equal when their components are: doubled separators, a
// trailing separator and non-leading "." components do not count.
std::string watch_path_key(std::string_view path);

} // namespace tarn::workspace
