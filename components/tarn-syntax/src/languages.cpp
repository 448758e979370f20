// The language table and the two kinds of detection (see languages.hpp).
#include "tarn/syntax/languages.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "tarn/text/unicode.hpp"

namespace tarn::syntax::languages {
namespace {

// Holds a fixed table of languages and picks one for a path or for the first line of a text.
// Compact rows are expanded into full configurations, and the first-line patterns are compiled
// from those; both results live in function-local statics built on first use. Path detection
// compares strings with the table, first-line detection runs the compiled patterns, and
// detect_language_from_content tries them in that order. Table order decides between entries that
// would both match. The compiled patterns point into the table, so it must not change once built.
struct Row {
  const char* id;
  const char* name;
  std::vector<std::string> extensions;
  std::vector<std::string> filenames;
  const char* line_comment;
  const char* block_open;
  const char* block_close;
  const char* first_line;
};

// Lays each row over the defaults from LanguageConfig::make. A null pointer in a row leaves the
// matching optional empty.
std::vector<LanguageConfig> build_table() {
  const char* c = "//";
  const Row rows[] = {
      {"rust", "Rust", {".rs"}, {}, c, "/*", "*/", nullptr},
      {"typescript", "TypeScript", {".ts", ".tsx"}, {}, c, "/*", "*/", nullptr},
      {"javascript",
       "JavaScript",
       {".js", ".jsx", ".mjs", ".cjs"},
       {},
       c,
       "/*",
       "*/",
       R"(^#!.*\bnode\b)"},
      {"python",
       "Python",
       {".py", ".pyi", ".pyw"},
       {},
       "#",
       nullptr,
       nullptr,
       R"(^#!.*\bpython[23w]?\b)"},
      {"go", "Go", {".go"}, {}, c, "/*", "*/", nullptr},
      {"java", "Java", {".java"}, {}, c, "/*", "*/", nullptr},
      {"c", "C", {".c", ".h"}, {}, c, "/*", "*/", nullptr},
      {"cpp", "C++", {".cpp", ".hpp", ".cc", ".cxx", ".hxx", ".hh"}, {}, c, "/*", "*/", nullptr},
      {"csharp", "C#", {".cs"}, {}, c, "/*", "*/", nullptr},
      {"swift", "Swift", {".swift"}, {}, c, "/*", "*/", nullptr},
      {"kotlin", "Kotlin", {".kt", ".kts"}, {}, c, "/*", "*/", nullptr},
      {"scala", "Scala", {".scala", ".sc"}, {}, c, "/*", "*/", nullptr},
      {"html", "HTML", {".html", ".htm", ".xhtml"}, {}, nullptr, nullptr, nullptr, nullptr},
      {"css", "CSS", {".css"}, {}, nullptr, "/*", "*/", nullptr},
      {"scss", "SCSS", {".scss"}, {}, c, "/*", "*/", nullptr},
      {"less", "Less", {".less"}, {}, c, "/*", "*/", nullptr},
      {"json", "JSON", {".json"}, {}, nullptr, nullptr, nullptr, nullptr},
      {"jsonc", "JSONC", {".jsonc"}, {}, c, "/*", "*/", nullptr},
      {"yaml", "YAML", {".yml", ".yaml"}, {}, "#", nullptr, nullptr, nullptr},
      {"toml", "TOML", {".toml"}, {}, "#", nullptr, nullptr, nullptr},
      {"xml",
       "XML",
       {".xml", ".xsd", ".xsl", ".xslt", ".svg"},
       {},
       nullptr,
       "<!--",
       "-->",
       nullptr},
      {"markdown",
       "Markdown",
       {".md", ".markdown", ".mdown", ".mkd"},
       {},
       nullptr,
       nullptr,
       nullptr,
       nullptr},
      {"sql", "SQL", {".sql"}, {}, "--", "/*", "*/", nullptr},
      {"shellscript",
       "Shell",
       {".sh", ".bash", ".zsh", ".ksh"},
       {},
       "#",
       nullptr,
       nullptr,
       R"(^#!.*\b(ba|z|k)?sh\b)"},
      {"powershell", "PowerShell", {".ps1", ".psm1", ".psd1"}, {}, "#", "<#", "#>", nullptr},
      {"dockerfile",
       "Dockerfile",
       {".dockerfile"},
       {"Dockerfile", "Dockerfile.*"},
       "#",
       nullptr,
       nullptr,
       nullptr},
      {"makefile",
       "Makefile",
       {".mk", ".mak"},
       {"Makefile", "makefile", "GNUmakefile"},
       "#",
       nullptr,
       nullptr,
       nullptr},
      {"ruby",
       "Ruby",
       {".rb", ".erb", ".rake", ".gemspec"},
       {},
       "#",
       nullptr,
       nullptr,
       R"(^#!.*\bruby\b)"},
      {"php", "PHP", {".php", ".phtml"}, {}, c, "/*", "*/", R"(<\?php)"},
      {"lua", "Lua", {".lua"}, {}, "--", "--[[", "]]", nullptr},
      {"r", "R", {".r", ".R", ".rmd"}, {}, "#", nullptr, nullptr, nullptr},
  };
  std::vector<LanguageConfig> out;
  out.reserve(std::size(rows));
  for (const auto& r : rows) {
    auto cfg = LanguageConfig::make(r.id, r.name);
    cfg.extensions = r.extensions;
    cfg.filenames = r.filenames;
    if (r.line_comment)
      cfg.line_comment = r.line_comment;
    // The closing marker is read whenever there is an opening one, so a row must give both or
    // neither.
    if (r.block_open)
      cfg.block_comment = std::pair<std::string, std::string>(r.block_open, r.block_close);
    if (r.first_line)
      cfg.first_line_pattern = r.first_line;
    out.push_back(std::move(cfg));
  }
  return out;
}

// The compiled first-line patterns, in table order; a pattern that does not compile is left out,
// so its language is skipped. Compiled once: the patterns never change.
struct FirstLinePattern {
  const LanguageConfig* language;
  // RE2 objects can be neither copied nor moved, so the vector holds them through pointers.
  std::unique_ptr<RE2> re;
};

const std::vector<FirstLinePattern>& first_line_patterns() {
  static const std::vector<FirstLinePattern> patterns = [] {
    std::vector<FirstLinePattern> out;
    RE2::Options opts;
    opts.set_log_errors(false);
    // The table's static is complete before this one is, and statics are destroyed in reverse
    // order, so the table outlives the pointers taken here.
    for (const auto& cfg : builtin_language_configs()) {
      if (!cfg.first_line_pattern)
        continue;
      auto re = std::make_unique<RE2>(*cfg.first_line_pattern, opts);
      if (re->ok())
        out.push_back({&cfg, std::move(re)});
    }
    return out;
  }();
  return patterns;
}

bool is_separator(char ch) {
  return ch == '/' || ch == '\\';
}

// The last component of the path, or none for an empty path, a bare root or a final "..".
std::optional<std::string_view> file_name(std::string_view path) {
  // Trailing separators are skipped first, so "src/main.rs/" gives "main.rs" and "/" leaves
  // nothing.
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1]))
    --end;
  std::size_t start = end;
  while (start > 0 && !is_separator(path[start - 1]))
    --start;
  const auto name = path.substr(start, end - start);
  if (name.empty() || name == "..")
    return std::nullopt;
  return name;
}

// The line without trailing Unicode white space.
std::string_view trim_end(std::string_view line) {
  // The byte position just after the last character that is not white space. For "ab" followed by
  // U+3000, a three-byte space, it stays at 2 while i reaches 5. A line of white space only gives
  // an empty view.
  std::size_t keep = 0;
  char32_t cp;
  for (std::size_t i = 0; i < line.size();) {
    const auto n = text::decode_char_at(line, i, cp);
    i += n;
    if (!text::is_white_space(cp))
      keep = i;
  }
  return line.substr(0, keep);
}

} // namespace

LanguageConfig LanguageConfig::make(std::string id, std::string name) {
  LanguageConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.brackets = {{"(", ")"}, {"[", "]"}, {"{", "}"}};
  // The bracket pairs apply everywhere; the double quote is held back in strings, the single quote
  // in strings and comments.
  c.auto_closing_pairs = {{"(", ")", {}},
                          {"[", "]", {}},
                          {"{", "}", {}},
                          {"\"", "\"", {"string"}},
                          {"'", "'", {"string", "comment"}}};
  return c;
}

const std::vector<LanguageConfig>& builtin_language_configs() {
  static const std::vector<LanguageConfig> table = build_table();
  return table;
}

const LanguageConfig* find_language(std::string_view id) {
  for (const auto& c : builtin_language_configs())
    if (c.id == id)
      return &c;
  return nullptr;
}

std::optional<std::string> detect_language_from_path(std::string_view path) {
  const auto name = file_name(path).value_or(std::string_view{});
  std::optional<std::string> key;
  // The key runs from the last dot, so "a.test.ts" gives ".ts". A dot in first place does not
  // start an extension: ".bashrc" has no key and could match only as a whole file name.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0)
    key = std::string(name.substr(dot));
  const auto listed = [](const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  for (const auto& c : builtin_language_configs()) {
    if (key && listed(c.extensions, *key))
      return c.id;
    if (listed(c.filenames, name))
      return c.id;
  }
  return std::nullopt;
}

std::optional<std::string> detect_language_from_first_line(std::string_view content) {
  std::string_view line = content.substr(0, content.find('\n'));
  if (line.size() < content.size() && !line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  line = trim_end(line);
  // A blank first line ends the search, even if later lines have text.
  if (line.empty())
    return std::nullopt;
  const re2::StringPiece subject(line.data(), line.size());
  // PartialMatch searches the whole line, so only a leading ^ ties a pattern to its beginning.
  // "#!/usr/bin/env python3" fails the node pattern, which comes first, and then matches python.
  for (const auto& p : first_line_patterns())
    if (RE2::PartialMatch(subject, *p.re))
      return p.language->id;
  return std::nullopt;
}

std::optional<std::string>
detect_language_from_content(const std::optional<std::string>& filename,
                             const std::optional<std::string>& content,
                             const std::optional<std::vector<std::string>>& supported) {
  std::optional<std::string> candidate;
  if (filename)
    candidate = detect_language_from_path(*filename);
  // The first line is also tried when a filename was given but matched nothing: "build" with the
  // text "#!/bin/bash" gives shellscript.
  if (!candidate && content)
    candidate = detect_language_from_first_line(*content);
  // The check follows the choice, so a rejected candidate is not replaced: "main.rs" with only
  // python supported gives none, even if the text starts with a python line. An empty list rejects
  // every candidate.
  if (candidate && supported &&
      std::find(supported->begin(), supported->end(), *candidate) == supported->end())
    return std::nullopt;
  return candidate;
}

} // namespace tarn::syntax::languages
