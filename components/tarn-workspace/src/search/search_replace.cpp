// Search and replace over the workspace: preview and a guarded apply.
#include "tarn/workspace/search/search_replace.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tarn/whole_file.hpp"
#include "tarn/workspace/files/confined.hpp"
#include "tarn/workspace/search/search_grouping.hpp"
#include "tarn/workspace/search/search_regex.hpp"
#include "tarn/workspace/search/search_text.hpp"

namespace tarn::workspace {
namespace {

// Turns search matches into whole-line edits, then writes those edits back to the files. The
// preview runs the search, groups the matches per file and works out each line's new text by
// literal or regex replacement, writing nothing. The apply step rereads each file, checks that
// every edited line still reads as it did, and only then rebuilds and replaces it. A failed search
// ends the whole call, while a failure in one file is recorded and the remaining files go on.
std::vector<UChar32> lower_chars(std::string_view s) {
  std::vector<UChar32> out;
  std::int32_t i = 0, n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    // U8_NEXT gives a negative value for malformed bytes; they count as U+FFFD here and in
    // replace_literal's loop, so pattern and line compare alike.
    out.push_back(u_tolower(c < 0 ? 0xFFFD : c));
  }
  return out;
}

// Inserts `replacement` at every character boundary, before the first and after the last.
std::string insert_everywhere(std::string_view line, std::string_view replacement) {
  // An empty line yields the replacement once; "ab" with "-" becomes "-a-b-".
  std::string out(replacement);
  std::int32_t i = 0, n = static_cast<std::int32_t>(line.size());
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(line.data(), i, n, c);
    (void)c;
    out.append(line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    out.append(replacement);
  }
  return out;
}

// Reads the whole file through the folder the walk found it in; the error text on failure.
std::expected<std::string, std::string> read_for_apply(const FoundFile& file) {
  auto out = read_found_file(file);
  if (!out)
    return std::unexpected(out.error().text());
  if (!is_valid_utf8(*out))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*out);
}

} // namespace

std::string replace_literal(std::string_view line, std::string_view pattern, bool case_sensitive,
                            std::string_view replacement) {
  if (pattern.empty())
    return insert_everywhere(line, replacement);
  std::string out;
  if (case_sensitive) {
    std::size_t pos = 0;
    while (true) {
      std::size_t p = line.find(pattern, pos);
      if (p == std::string_view::npos)
        break;
      out.append(line.substr(pos, p - pos));
      out.append(replacement);
      // The scan resumes after the match, so matches don't overlap and inserted text isn't
      // searched again: "aaa" with "aa" replaced by "b" gives "ba".
      pos = p + pattern.size();
    }
    out.append(line.substr(pos));
    return out;
  }
  // The pattern isn't empty here, so a full match consumes at least one character and the loop
  // below moves forward.
  const std::vector<UChar32> want = lower_chars(pattern);
  std::int32_t n = static_cast<std::int32_t>(line.size());
  std::size_t copied = 0;
  std::int32_t i = 0;
  while (i < n) {
    // Try a run starting at i.
    std::int32_t j = i;
    std::size_t k = 0;
    while (k < want.size() && j < n) {
      UChar32 c;
      U8_NEXT(line.data(), j, n, c);
      if (u_tolower(c < 0 ? 0xFFFD : c) != want[k])
        break;
      ++k;
    }
    if (k == want.size()) {
      out.append(line.substr(copied, static_cast<std::size_t>(i) - copied));
      out.append(replacement);
      // The end comes from the line, not from the pattern's size, because case partners can differ
      // in byte length: pattern "k" matches the three-byte U+212A, so a match at 1 ends at 4.
      copied = static_cast<std::size_t>(j);
      i = j;
      continue;
    }
    UChar32 c;
    // Step over one whole character, so that the next try starts on a character boundary.
    U8_NEXT(line.data(), i, n, c);
    (void)c;
  }
  out.append(line.substr(copied));
  return out;
}

std::expected<std::vector<ReplacePreview>, WorkspaceError>
replace_preview(const std::string& root, const SearchQuery& query, const std::string& replacement) {
  auto found = run_search(root, query, SearchOptions{});
  if (!found)
    return std::unexpected(found.error());
  std::optional<SearchRegex> re;
  if (query.is_regex) {
    auto compiled = SearchRegex::compile(query.pattern, !query.case_sensitive);
    if (!compiled)
      return std::unexpected(WorkspaceError::regex(compiled.error()));
    re.emplace(std::move(*compiled));
  }
  // One scratch serves every line, so its match buffers and JIT stack are set up once.
  SearchRegex::Scratch scratch;
  std::vector<ReplacePreview> out;
  for (auto& [path, matches] : group_by_file(std::move(*found))) {
    ReplacePreview p;
    p.path = path;
    for (auto& m : matches) {
      // This is the whole line with all its occurrences replaced, not just the match at hand, so
      // edits for the same line carry the same text.
      std::string line =
          re ? regex_replace_all(*re, m.line_text, replacement, scratch)
             : replace_literal(m.line_text, query.pattern, query.case_sensitive, replacement);
      p.edits.push_back(ReplaceEdit{m.line_number, m.match_start, m.match_end,
                                    std::move(m.line_text), std::move(line)});
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return path_components_less(a.path, b.path); });
  return out;
}

std::expected<ReplaceResult, WorkspaceError>
replace_apply(const std::string& root, const SearchQuery& query, const std::string& replacement) {
  auto preview = replace_preview(root, query, replacement);
  if (!preview)
    return std::unexpected(preview.error());
  return apply_replace_preview(root, *preview);
}

// Files are handled independently: one that fails adds an entry to errors, and files already
// written stay changed.
ReplaceResult apply_replace_preview(const std::string& root,
                                    const std::vector<ReplacePreview>& preview) {
  ReplaceResult result;
  for (const ReplacePreview& file : preview) {
    // The file is read and replaced through the one folder descriptor opened beneath the root: a
    // folder swapped for a link after the search leads nowhere outside.
    auto found = open_found_file(root, file.path);
    if (!found) {
      result.errors.emplace_back(file.path, IoError::from_errno(found.error()).text());
      continue;
    }
    auto text = read_for_apply(*found);
    if (!text) {
      result.errors.emplace_back(file.path, text.error());
      continue;
    }
    auto lines = split_lines_with_endings(*text);
    std::vector<std::string> replaced(lines.size());
    // A replacement may be an empty line, so an empty string in `replaced` can't tell whether the
    // line was edited.
    std::vector<bool> touched(lines.size(), false);
    std::string conflict;
    for (const ReplaceEdit& e : file.edits) {
      // Line numbers start at 1; a 0 would wrap to a huge index and end up as a conflict.
      const std::uint64_t i = e.line_number - 1;
      // A line that is gone or reads differently now was changed by someone else since the
      // search: the whole file is left alone.
      if (i >= lines.size() || lines[i].text != e.original) {
        conflict = "line " + std::to_string(e.line_number) +
                   " changed since the search; file left unchanged";
        break;
      }
      replaced[i] = e.replacement;
      touched[i] = true;
    }
    if (!conflict.empty()) {
      result.errors.emplace_back(file.path, conflict);
      continue;
    }
    std::string out;
    out.reserve(text->size() + 64);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out.append(touched[i] ? std::string_view(replaced[i]) : lines[i].text);
      // Each line gets its own ending back, so a file with mixed endings keeps them.
      out.append(lines[i].ending);
    }
    if (auto w = replace_file_at(found->dir.get(), found->name, out, {.link = TargetLink::refuse});
        !w) {
      result.errors.emplace_back(file.path, IoError::from_open_errno(w.error()).text());
      continue;
    }
    ++result.files_modified;
    // Counts edits rather than lines, and only once the file has been written: two edits on one
    // line add 2.
    result.replacements_made += static_cast<std::uint32_t>(file.edits.size());
  }
  return result;
}

} // namespace tarn::workspace
