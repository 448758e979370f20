// Applying a unified diff written by a language model to one text: headers and prose outside
// hunks are ignored, line numbers are only a hint (each hunk is found by its content, nearest to
// the stated line), whitespace differences are forgiven in two steps, and the text keeps its own
// line endings. Every hunk applies or nothing does. Pure; no file access.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::agent {

struct PatchedText {
  std::string text;
  std::uint64_t hunks = 0;
};

// The patched text and the number of hunks, or the error text for the model.
std::expected<PatchedText, std::string> apply_unified_diff(std::string_view text,
                                                           std::string_view patch);

// The same for a text too large to hold, read in pieces from where it lies: `plan` reads it to
// find every hunk's place, `write` reads it once more and hands the patched text on in pieces.
// Memory is the patch and a few buffers, whatever the text's size; the answers are those of
// apply_unified_diff.
//
// A reader gives the text's bytes from an offset into a buffer: how many it placed (0 at the
// end), or an errno. A writer takes the next bytes of the result.
using TextReader =
    std::function<std::expected<std::size_t, int>(std::uint64_t offset, std::span<char> into)>;
using TextWriter = std::function<std::expected<void, int>(std::string_view bytes)>;

struct StreamedPatchFailure {
  enum class Kind {
    unreadable, // a read failed, the text is not UTF-8, or it changed between two readings
    patch,      // the patch's own error (`text`)
    write,      // the writer's errno (`code`)
  };
  Kind kind;
  std::string text;
  int code = 0;
};

class StreamedPatch {
public:
  static constexpr std::size_t kDefaultChunk = std::size_t{1} << 20;

  // Reads the text through `read` in pieces of `chunk` bytes and finds where each hunk goes.
  static std::expected<StreamedPatch, StreamedPatchFailure>
  plan(const TextReader& read, std::string_view patch, std::size_t chunk = kDefaultChunk);

  std::uint64_t hunks() const { return hunks_; }
  // Hands the patched text to `write`, reading the text again through `read`.
  std::expected<void, StreamedPatchFailure> write(const TextReader& read,
                                                  const TextWriter& write) const;

  // The patched text as one sequence of runs: lines of the text (by index) or lines held here.
  struct Run {
    bool original = true;
    std::uint64_t begin = 0, end = 0; // original lines [begin, end)
    std::string text;                 // a line held here
  };

private:
  std::vector<Run> runs_;
  std::uint64_t hunks_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t pieces_ = 1;
  std::size_t chunk_ = kDefaultChunk;
  bool drop_final_cr_ = false;
};

// Whether `old_lines` equal the lines from `pos` on: byte for byte or, line by line, after
// trimming trailing white space (`lenient` false) or white space at both ends (`lenient` true).
bool lines_match_at(const std::vector<std::string_view>& lines, std::size_t pos,
                    const std::vector<std::string>& old_lines, bool lenient);

} // namespace tarn::agent
