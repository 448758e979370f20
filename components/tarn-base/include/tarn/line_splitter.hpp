// Bounded line reading for line-oriented peer streams (an extension host's standard error, a
// browser's start-up output, a daemon's line stream, the header lines of Content-Length framing):
// each byte is scanned once, and a line keeps its first bytes up to its limit while the rest up to
// its line feed is dropped without being held.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn {

// Splits a stream into lines, scanning each byte once. A line keeps its first `max_line` bytes;
// the rest up to its line feed is dropped without being held.
class LineSplitter {
public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Consumes `bytes` up to and including the first line feed; answers how many were consumed.
  // complete() then tells whether a line ended.
  std::size_t take(std::string_view bytes);
  bool complete() const { return complete_; }
  // The kept bytes of the current line (its line feed included when it fits).
  const std::string& line() const { return line_; }
  // Bytes of the current line that were dropped; the whole line's size is line().size() plus this.
  std::size_t dropped() const { return dropped_; }
  // Starts the next line.
  void clear();

  // Calls on_line with each line that `bytes` completes (without its line feed) and starts the
  // next one.
  template <class OnLine> void feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      bytes.remove_prefix(take(bytes));
      if (complete_) {
        std::string_view l = line_;
        if (l.ends_with('\n'))
          l.remove_suffix(1);
        on_line(l);
        clear();
      }
    }
  }

private:
  std::size_t max_line_;
  std::string line_;
  std::size_t dropped_ = 0;
  bool complete_ = false;
};

} // namespace tarn
