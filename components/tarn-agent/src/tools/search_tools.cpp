// The workspace text search of the agent and the three tools on it. The walk is the workspace
// component's ignore-aware walker; the matching is the content search's line matcher (literal
// fast paths, prefilters, the PCRE2 front end with UTF and UCP and its match limits), so the agent
// speaks the same expression dialect as the editor's search.
#include "tarn/agent/tools/search_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "blank.hpp"
#include "tarn/agent/tool_args.hpp"
#include "tarn/agent/tools/helpers.hpp"
#include "tarn/agent/tools/tool_texts.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"
#include "tarn/workspace/files/confined.hpp"
#include "tarn/workspace/search/content_search.hpp"
#include "tarn/workspace/search/line_matcher.hpp"
#include "tarn/workspace/search/search_regex.hpp"
#include "tarn/workspace/search/search_walk.hpp"

namespace tarn::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBinaryProbeBytes = 512;

// One reusable read buffer for the files of a call.
struct FileBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::string decoded;
};

// Reads a file the searcher may open: a regular file of at most 2,000,000 bytes without a zero
// byte in its first 512. This is the large-or-binary rule applied to the bytes actually read, so
// the file is opened once, beneath the root and without blocking (something put in the walked
// file's place meanwhile can lead neither outside nor into a FIFO). False when the file is
// skipped (for any reason).
bool read_text_file(std::string_view root, const std::string& path, FileBuffer& buf,
                    std::size_t& length) {
  std::string_view relative = path;
  if (!relative.starts_with(root))
    return false;
  relative.remove_prefix(root.size());
  while (relative.starts_with('/'))
    relative.remove_prefix(1);
  auto file = workspace::open_for_reading(root, relative);
  if (!file || !S_ISREG(file->st.st_mode) ||
      static_cast<std::uint64_t>(file->st.st_size) > kMaxTextFileBytes)
    return false;
  const int fd = file->fd.get();
  // One byte of room shows a file that grew since the size test.
  const std::size_t want = static_cast<std::size_t>(file->st.st_size) + 1;
  if (buf.capacity < want) {
    buf.capacity = std::max(want, buf.capacity * 2);
    buf.data.reset(new char[buf.capacity]);
  }
  std::size_t len = 0;
  while (len < buf.capacity) {
    const ssize_t n = ::read(fd, buf.data.get() + len, buf.capacity - len);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (n == 0)
      break;
    len += static_cast<std::size_t>(n);
  }
  if (len > kMaxTextFileBytes)
    return false;
  if (std::memchr(buf.data.get(), 0, std::min(len, kBinaryProbeBytes)))
    return false;
  length = len;
  return true;
}

// The path as the result shows it: relative to the root when below it, else as it is.
std::string_view display_path(std::string_view path, std::string_view root) {
  if (root.empty() || !path.starts_with(root))
    return path;
  if (root.back() == '/')
    return path.substr(root.size());
  if (path.size() > root.size() && path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return path;
}

// True when `path` lies at or below `scope`, compared component by component.
bool path_under(std::string_view path, std::string_view scope) {
  while (scope.size() > 1 && scope.back() == '/')
    scope.remove_suffix(1);
  if (!path.starts_with(scope))
    return false;
  return path.size() == scope.size() || scope == "/" || path[scope.size()] == '/';
}

} // namespace

ToolAnswer search_text_tool(const ToolContext& context, const workspace::SearchQuery& query,
                            const FileFilter& filter) {
  auto built = workspace::LineMatcher::build(query);
  if (!built)
    return std::unexpected(built.error().regex_source());
  const workspace::LineMatcher& matcher = *built;

  const std::string root = context.root.string();
  workspace::WalkOptions options;
  options.gitignore_outside_repo = true;
  options.outer_rules_need_root_git = true;
  options.prune = [](std::string_view path, bool) { return is_skipped_dir_path(fs::path(path)); };

  std::string out;
  std::uint32_t count = 0;
  FileBuffer buf;
  workspace::SearchRegex::Scratch scratch;
  workspace::walk_files(root, options, [&](std::string&& path) {
    if (is_skipped_dir_path(fs::path(path)))
      return true;
    if (filter && !filter(fs::path(path)))
      return true;
    std::size_t len = 0;
    if (!read_text_file(root, path, buf, len))
      return true;
    std::string_view text(buf.data.get(), len);
    if (!valid_utf8(text)) {
      buf.decoded.clear();
      append_utf8_lossy(buf.decoded, text);
      text = buf.decoded;
    }
    const std::string_view shown = display_path(path, root);
    const std::string shown_text = valid_utf8(shown) ? std::string(shown) : utf8_lossy(shown);
    std::size_t last_line = std::string_view::npos;
    matcher.scan(text, scratch,
                 [&](std::size_t ls, std::size_t ce, std::uint64_t line, std::size_t, std::size_t) {
                   if (ls == last_line)
                     return true; // a line counts once
                   last_line = ls;
                   out += shown_text;
                   out += ':';
                   out += std::to_string(line);
                   out += ": ";
                   out += text::trim_white_space(text.substr(ls, ce - ls));
                   out += '\n';
                   return ++count < kMaxSearchLines;
                 });
    return count < kMaxSearchLines;
  });
  return cap_tool_output(out);
}

ToolAnswer search_text_tool(const ToolContext& context, std::string_view pattern,
                            bool case_sensitive, const FileFilter& filter) {
  workspace::SearchQuery query;
  query.pattern = std::string(pattern);
  query.is_regex = true;
  query.case_sensitive = case_sensitive;
  return search_text_tool(context, query, filter);
}

ToolAnswer search_text_body(const ToolContext& context, std::string_view pattern, bool is_regex,
                            bool case_sensitive) {
  // A literal goes to the matcher as a literal: it escapes it, or finds it without a regex.
  workspace::SearchQuery query;
  query.pattern = std::string(pattern);
  query.is_regex = is_regex;
  query.case_sensitive = case_sensitive;
  return search_text_tool(context, query, {});
}

ToolAnswer find_symbol_body(const ToolContext& context, std::string_view name,
                            std::string_view symbol, std::string_view lang) {
  const std::string_view sym = name.empty() ? symbol : name;
  if (sym.empty())
    return std::string(texts::kFindSymbolNoName);
  const auto extensions = lang_file_filter(lang);
  FileFilter filter;
  if (!extensions.empty())
    filter = [extensions](const fs::path& p) { return lang_filter_accepts(extensions, p); };
  auto found = search_text_tool(context, symbol_declaration_regex(sym), true, filter);
  if (!found)
    return found;
  if (is_blank(*found))
    return std::string(texts::kFindSymbolNotFoundHead) + std::string(sym) +
           std::string(texts::kFindSymbolNotFoundTail);
  return found;
}

ToolAnswer find_references_body(const ToolContext& context, std::string_view name,
                                std::string_view symbol, std::string_view path) {
  const std::string_view sym = name.empty() ? symbol : name;
  if (sym.empty())
    return std::string(texts::kFindReferencesNoName);
  FileFilter filter;
  if (!path.empty()) {
    auto scope = context.resolve_path(path);
    if (!scope)
      return std::unexpected(scope.error());
    filter = [s = scope->string()](const fs::path& p) { return path_under(p.native(), s); };
  }
  workspace::SearchQuery query;
  query.pattern = std::string(sym);
  query.is_regex = false;
  query.case_sensitive = true;
  query.whole_word = true;
  auto found = search_text_tool(context, query, filter);
  if (!found)
    return found;
  if (is_blank(*found))
    return std::string(texts::kFindReferencesNoneHead) + std::string(sym) +
           std::string(texts::kFindReferencesNoneTail);
  return found;
}

ToolAnswer search_text_call(ToolContext& context, const json::Value& args) {
  return search_text_body(context, arg_text(args, "pattern"), arg_flag(args, "isRegex"),
                          arg_flag(args, "caseSensitive"));
}

ToolAnswer find_symbol_call(ToolContext& context, const json::Value& args) {
  return find_symbol_body(context, arg_text(args, "name"), arg_text(args, "symbol"),
                          arg_text(args, "lang"));
}

ToolAnswer find_references_call(ToolContext& context, const json::Value& args) {
  return find_references_body(context, arg_text(args, "name"), arg_text(args, "symbol"),
                              arg_text(args, "path"));
}

} // namespace tarn::agent
