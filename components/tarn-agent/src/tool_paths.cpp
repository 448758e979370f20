// The workspace jail and the read-before-overwrite rule of the agent's file tools.
#include <sys/stat.h>

#include <vector>

#include "tarn/agent/tool_context.hpp"

namespace tarn::agent {

namespace fs = std::filesystem;

namespace {

// "." dropped, ".." removes the last component collected (never the root).
fs::path normalise(const fs::path& p) {
  // Works on the text alone, without looking at the disk: /w/a/../../../b collects w and a, drops
  // both, ignores the third ".." and gives /b.
  fs::path out = p.root_path();
  std::vector<fs::path> parts;
  for (const auto& c : p.relative_path()) {
    if (c == "." || c.empty())
      continue;
    if (c == "..") {
      if (!parts.empty())
        parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  for (const auto& c : parts)
    out /= c;
  return out;
}

} // namespace

std::expected<ResolvedPath, std::string>
ToolContext::resolve_confined(std::string_view path) const {
  if (root.empty())
    return std::unexpected(std::string("workspace chưa mở — tool không có root"));
  auto jail = [&] {
    return std::unexpected("JAIL: " + std::string(path) + " nằm ngoài workspace " + root.string() +
                           " — tool chỉ được chạm file trong workspace.");
  };
  // System calls take the path as a C string, which would end at the NUL and name another file
  // than the one given.
  if (path.find('\0') != std::string_view::npos)
    return jail();
  const fs::path given{std::string(path)};
  // An absolute path is not put below the root; it passes only if confine_path accepts it.
  const fs::path joined = given.is_absolute() ? given : (path.empty() ? root : root / given);
  const fs::path lexical = normalise(joined);
  // Links are followed one by one, a final one too, whether or not its target exists.
  auto confined = workspace::confine_path(root, lexical);
  if (!confined)
    return jail();
  // The lexical path serves messages and the read records; the confined one is what the file tools
  // open and write through.
  return ResolvedPath{lexical, std::move(*confined)};
}

std::expected<fs::path, std::string> ToolContext::resolve_path(std::string_view path) const {
  auto resolved = resolve_confined(path);
  if (!resolved)
    return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->path);
}

// Returns a refusal text, or nothing when the write may go on. The first call for an existing,
// unread path refuses but also notes the path, so a repeated call passes; the note stays until
// forget.
std::optional<std::string> ToolContext::check_overwrite(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  std::lock_guard lock(files_mu);
  if (read_files.contains(path) || overwrite_confirmed.contains(path))
    return std::nullopt;
  overwrite_confirmed.insert(path);
  return "NEED_READ_FIRST: \"" + path.string() +
         "\" ĐANG tồn tại mà bạn chưa đọc trong phiên này — apply_edit GHI ĐÈ TOÀN BỘ file. Gọi "
         "read_file trước rồi gửi lại nội dung đầy đủ (giữ phần không đổi). Chắc chắn muốn ghi đè "
         "toàn bộ: gọi lại apply_edit với đúng path này.";
}

// The path itself is the key, so callers must pass the one resolve_confined returned, or
// check_overwrite won't find it.
void ToolContext::record_read(const fs::path& path) {
  std::lock_guard lock(files_mu);
  read_files.insert(path);
}

void ToolContext::forget(const fs::path& path) {
  std::lock_guard lock(files_mu);
  read_files.erase(path);
  overwrite_confirmed.erase(path);
}

} // namespace tarn::agent
