// Agent tool helpers.
#include "tarn/agent/tools/helpers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "tarn/json/read.hpp"
#include "tarn/read_file.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"

namespace tarn::agent {

namespace fs = std::filesystem;

// Checks each component, folders far up the path too: /home/target/src is skipped because of
// "target", /home/targets isn't, since names must match whole.
bool is_skipped_dir_path(const fs::path& path) {
  static constexpr std::array<std::string_view, 6> kSkipped = {"out",   ".git",   "dist",
                                                               ".next", "target", "node_modules"};
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (!valid_utf8(name))
      continue;
    for (auto s : kSkipped)
      if (name == s)
        return true;
  }
  return false;
}

// True also stands for a file that can't be examined or opened, so it doesn't prove that the file
// is large or binary.
bool is_large_or_binary_file(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return true;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTextFileBytes)
    return true;
  // Without blocking: a FIFO or device put in the file's place is not openable as text and must
  // not hold the caller.
  auto file = open_for_content(path, AcceptFolders::yes);
  if (!file)
    return true;
  // Only the start is sampled: a NUL byte at offset 600 goes unnoticed, and an empty file counts
  // as text.
  std::array<char, 512> buf;
  ssize_t n;
  do
    n = ::read(file->fd.get(), buf.data(), buf.size());
  while (n < 0 && errno == EINTR);
  if (n < 0)
    return false;
  for (ssize_t i = 0; i < n; ++i)
    if (buf[static_cast<std::size_t>(i)] == '\0')
      return true;
  return false;
}

// A name starting with README is enough, whatever its extension. Otherwise the text after the last
// dot decides, in lower case only: guide.v2.md passes, guide.MD and .md don't.
bool is_document_file(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "..")
    return false;
  if (valid_utf8(name) && name.size() > 5 && name.starts_with("README"))
    return true;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
    return false;
  const std::string ext = name.substr(dot + 1);
  if (!valid_utf8(ext))
    return false;
  return ext == "md" || ext == "mdx" || ext == "txt" || ext == "rst" || ext == "markdown";
}

// Matches a declaring keyword, white space and the name as a whole word. For the name run it finds
// "fn run" and, through the optional receiver, "func (s *T) run", but not "fn runner".
std::string symbol_declaration_regex(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    // Escaped so that the name is matched as literal text: a.b must not match axb.
    if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos)
      escaped += '\\';
    escaped += c;
  }
  return "\\b(?:func(?:\\s*\\([^)]*\\))?|fn|def|function|class|struct|interface|trait|enum|"
         "impl|type|const|let|var|val)\\s+(?:mut\\s+)?" +
         escaped + "\\b";
}

// Leading dots and case don't matter: ".TS" gives ts, tsx, mts and cts. An empty result means no
// filter, and lang_filter_accepts then takes every path.
std::vector<std::string> lang_file_filter(std::string_view lang) {
  while (!lang.empty() && lang.front() == '.')
    lang.remove_prefix(1);
  const std::string l = text::to_lower(lang);
  if (l.empty())
    return {};
  if (l == "go")
    return {"go"};
  if (l == "ts" || l == "typescript")
    return {"ts", "tsx", "mts", "cts"};
  if (l == "js" || l == "javascript")
    return {"js", "jsx", "mjs", "cjs"};
  if (l == "rs" || l == "rust")
    return {"rs"};
  if (l == "py" || l == "python")
    return {"py"};
  if (l == "cs" || l == "csharp")
    return {"cs"};
  if (l == "java")
    return {"java"};
  return {l};
}

bool lang_filter_accepts(const std::vector<std::string>& extensions, const fs::path& path) {
  if (extensions.empty())
    return true;
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return false;
  const std::string ext = text::to_lower(utf8_lossy(name.substr(dot + 1)));
  for (const auto& e : extensions)
    if (e == ext)
      return true;
  return false;
}

// Cuts from the first [ to the last ], which drops prose around an array. Two arrays spoil it:
// "[2] or [0]" is returned whole, fails to parse in the callers and gives an empty list.
std::optional<std::string_view> extract_json_array(std::string_view reply) {
  const auto first = reply.find('[');
  if (first == std::string_view::npos)
    return std::nullopt;
  const auto last = reply.rfind(']');
  if (last == std::string_view::npos || last < first)
    return std::nullopt;
  return reply.substr(first, last - first + 1);
}

// A fraction, a non-number or a value above INT64_MAX voids the whole list: [2, -1, 0] gives 2 and
// 0, while [2, 1.5] gives nothing. Duplicates are kept, and no index is checked against an item
// count.
std::vector<std::uint64_t> parse_rank_indices(std::string_view reply) {
  const auto part = extract_json_array(reply);
  if (!part)
    return {};
  auto v = json::parse(*part);
  if (!v || !v->is_array())
    return {};
  std::vector<std::uint64_t> out;
  for (const auto& e : *v) {
    if (e.is_number_unsigned()) {
      const auto n = e.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(INT64_MAX))
        return {};
      out.push_back(n);
    } else if (!e.is_number_integer()) {
      return {};
    }
    // negative integers are dropped
  }
  return out;
}

std::vector<std::string> parse_json_string_list(std::string_view reply) {
  const auto part = extract_json_array(reply);
  if (!part)
    return {};
  auto v = json::parse(*part);
  if (!v || !v->is_array())
    return {};
  std::vector<std::string> out;
  for (const auto& e : *v) {
    // All or nothing: ["a", 3] gives an empty list, unlike arg_texts, which would keep "a".
    if (!e.is_string())
      return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string cap_tool_output(std::string_view text) {
  if (text.size() <= kToolOutputCap)
    return std::string(text);
  std::size_t cut = kToolOutputCap;
  // Steps back so that no UTF-8 character is split: if a three-byte character starts one byte
  // before the cap, the cut moves back by one. The note comes on top, so the result can exceed the
  // cap.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  std::string out(text.substr(0, cut));
  out += "\n\xE2\x80\xA6(\xC4\x91\xC3\xA3 c\xE1\xBA\xAFt b\xE1\xBB\x9Bt)";
  return out;
}

std::expected<std::string, int> read_up_to(int fd, std::size_t limit) {
  std::string out;
  out.resize(std::min<std::size_t>(limit, 1 << 16));
  std::size_t have = 0;
  while (have < limit) {
    // Grows only when full and never past the limit: with a limit of 100000 the buffer goes from
    // 65536 to 100000 bytes.
    if (have == out.size())
      out.resize(std::min(limit, out.size() * 2));
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(errno);
    }
    if (n == 0)
      break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  // The answer is kept (in the conversation): it costs what its text costs, not the room read
  // into.
  if (out.capacity() - out.size() > 64)
    out.shrink_to_fit();
  return out;
}

// Gives the whole file or nothing: exactly limit bytes pass, one more is refused. Reading starts
// at the descriptor's current position, so nothing may have been read from it before.
std::optional<std::string> read_capped_file(const workspace::ReadableFile& file,
                                            std::uint64_t limit) {
  if (!S_ISREG(file.st.st_mode) || static_cast<std::uint64_t>(file.st.st_size) > limit)
    return std::nullopt;
  // One byte more than the limit tells a file that grew since its size was taken.
  auto bytes = read_up_to(file.fd.get(), static_cast<std::size_t>(limit) + 1);
  if (!bytes || bytes->size() > limit)
    return std::nullopt;
  return std::move(*bytes);
}

} // namespace tarn::agent
