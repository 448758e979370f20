// The agent's file tools: read, list, find, write, patch, delete and rename inside the workspace.
#include "tarn/agent/tools/file_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tarn/agent/tool_args.hpp"
#include "tarn/agent/tool_context.hpp"
#include "tarn/agent/tools/helpers.hpp"
#include "tarn/agent/tools/patch.hpp"
#include "tarn/os_error.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/utf8.hpp"
#include "tarn/workspace/files/file_ops.hpp"
#include "tarn/workspace/search/glob_set.hpp"
#include "tarn/workspace/search/search_walk.hpp"

namespace tarn::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kSampledNote =
    "\n… (file quá lớn — chỉ hiện 64KB đầu; apply_edit toàn-file này vẫn bị chặn để không mất "
    "phần đuôi)";
constexpr std::string_view kListDirCut =
    "… (cắt bớt — thư mục quá lớn, dùng find_files/glob để lọc)\n";
constexpr std::string_view kFindFilesCut = "… (cắt bớt — quá nhiều kết quả, thu hẹp glob)\n";
constexpr std::string_view kEditTypeRefusal =
    "apply_edit KHÔNG có tham số edit_type — ghi/tạo file: {path, content}; xoá file: "
    "delete_file{path}; đổi tên: rename_file{path, new_path}. Gọi lại đúng schema.";
constexpr std::string_view kMissingPatch =
    "apply_patch: thiếu patch (unified diff với @@ hunks; schema: {path, patch})";

ToolAnswer os_failure(int code) {
  return std::unexpected(os_error_text(code));
}

// Reads up to `limit` bytes; the errno of a failing read.
std::expected<std::string, int> read_up_to(int fd, std::size_t limit) {
  std::string out;
  out.resize(std::min<std::size_t>(limit, 1 << 16));
  std::size_t have = 0;
  while (have < limit) {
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
  return out;
}

bool is_plain_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void make_parents(const fs::path& p) {
  std::error_code ec;
  if (p.has_parent_path())
    fs::create_directories(p.parent_path(), ec);
}

ToolAnswer write_whole(const fs::path& path, std::string_view content) {
  // A temporary file beside the target, renamed over it; the target's mode is kept.
  if (auto ok = workspace::write_bytes(path.string(), content); !ok)
    return std::unexpected(ok.error().kind() == workspace::WorkspaceError::Kind::Io
                               ? ok.error().io_source().text()
                               : ok.error().message());
  return std::string();
}

// The entry's name is one of the folders no tool walks into.
bool is_skipped_name(std::string_view name) {
  return name == "out" || name == ".git" || name == "dist" || name == ".next" || name == "target" ||
         name == "node_modules";
}

} // namespace

ToolAnswer read_file_tool(ToolContext& context, const json::Value& args) {
  auto path = context.resolve_path(arg_text(args, "path"));
  if (!path)
    return std::unexpected(path.error());
  struct stat st;
  if (::stat(path->c_str(), &st) != 0)
    return os_failure(errno);
  // Non-blocking so that a FIFO cannot hold the run; regular files ignore the flag.
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    return os_failure(errno);
  if (static_cast<std::uint64_t>(st.st_size) <= kMaxTextFileBytes) {
    // One byte more than the limit tells a file that grew since the size was taken.
    auto text = read_up_to(fd.get(), kMaxTextFileBytes + 1);
    if (!text)
      return os_failure(text.error());
    if (text->size() <= kMaxTextFileBytes) {
      if (!valid_utf8(*text))
        return std::unexpected(std::string(kInvalidUtf8));
      // Only a complete answer counts as a read of the file.
      if (text->size() <= kToolOutputCap) {
        context.record_read(*path);
        return std::move(*text);
      }
      return cap_tool_output(*text);
    }
    if (::lseek(fd.get(), 0, SEEK_SET) < 0)
      return os_failure(errno);
  }
  std::string sample;
  if (auto head = read_up_to(fd.get(), kSampledReadBytes); head && valid_utf8(*head))
    sample = std::move(*head);
  sample += kSampledNote;
  return cap_tool_output(sample);
}

ToolAnswer list_dir_tool(ToolContext& context, const json::Value& args) {
  auto path = context.resolve_path(arg_text(args, "path"));
  if (!path)
    return std::unexpected(path.error());
  DIR* dir = ::opendir(path->c_str());
  if (!dir)
    return os_failure(errno);
  const int dfd = ::dirfd(dir);
  std::string out;
  std::size_t written = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0)
        return os_failure(err);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..")
      continue;
    if (written == kListDirEntries) {
      out += kListDirCut;
      ::closedir(dir);
      break;
    }
    append_utf8_lossy(out, name);
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
      out += '/';
    out += '\n';
    ++written;
  }
  return cap_tool_output(out);
}

ToolAnswer find_files_tool(ToolContext& context, const json::Value& args) {
  const std::string glob = arg_text(args, "glob");
  auto body = workspace::glob_to_regex(glob);
  std::optional<workspace::GlobFilter> filter;
  if (body)
    filter = workspace::GlobFilter::compile({*body});
  if (!filter)
    return std::unexpected("error parsing glob '" + glob +
                           "': unclosed class or alternation, nested alternation, misplaced "
                           "\"**\" or a bad range");
  const std::string root = context.root.string();
  if (root.empty() || is_skipped_dir_path(context.root))
    return std::string();
  workspace::WalkOptions options;
  options.gitignore_outside_repo = true;
  options.outer_rules_need_root_git = true;
  options.include_dirs = true;
  options.include_links = true;
  options.prune = [](std::string_view path, bool) {
    const auto slash = path.rfind('/');
    return is_skipped_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  };
  const std::size_t offset = root.size() + (root.ends_with('/') ? 0 : 1);
  std::string out;
  std::size_t matches = 0;
  workspace::walk_files(root, options, [&](std::string&& path) {
    if (path.size() <= offset)
      return true;
    const std::string_view rel = std::string_view(path).substr(offset);
    if (!filter->is_match(rel))
      return true;
    if (matches == kFindFilesMatches) {
      out += kFindFilesCut;
      return false;
    }
    append_utf8_lossy(out, rel);
    out += '\n';
    ++matches;
    return true;
  });
  return cap_tool_output(out);
}

ToolAnswer apply_edit_tool(ToolContext& context, const json::Value& args) {
  auto path = context.resolve_path(arg_text(args, "path"));
  if (!path)
    return std::unexpected(path.error());
  if (!arg_text(args, "edit_type").empty())
    return std::string(kEditTypeRefusal);
  if (auto refusal = context.check_overwrite(*path))
    return std::move(*refusal);
  make_parents(*path);
  if (auto ok = write_whole(*path, arg_text(args, "content")); !ok)
    return ok;
  return "đã ghi " + path->string();
}

ToolAnswer apply_patch_tool(ToolContext& context, const json::Value& args) {
  auto path = context.resolve_path(arg_text(args, "path"));
  if (!path)
    return std::unexpected(path.error());
  std::string patch = arg_text(args, "patch");
  if (patch.empty())
    patch = arg_text(args, "diff");
  if (patch.empty())
    return std::unexpected(std::string(kMissingPatch));
  auto text = workspace::read_text(path->string());
  if (!text)
    return std::unexpected(path->string() + " không tồn tại — tạo file mới thì dùng apply_edit");
  auto patched = apply_unified_diff(*text, patch);
  if (!patched)
    return std::unexpected(std::move(patched.error()));
  if (auto ok = write_whole(*path, patched->text); !ok)
    return ok;
  return "đã vá " + path->string() + " (" + std::to_string(patched->hunks) + " hunk)";
}

ToolAnswer delete_file_tool(ToolContext& context, const json::Value& args) {
  auto path = context.resolve_path(arg_text(args, "path"));
  if (!path)
    return std::unexpected(path.error());
  if (!is_plain_file(*path))
    return std::unexpected(path->string() + " không tồn tại (hoặc không phải file)");
  if (::unlink(path->c_str()) != 0)
    return os_failure(errno);
  context.forget(*path);
  return "đã xoá " + path->string();
}

ToolAnswer rename_file_tool(ToolContext& context, const json::Value& args) {
  auto from = context.resolve_path(arg_text(args, "path"));
  if (!from)
    return std::unexpected(from.error());
  auto to = context.resolve_path(arg_text(args, "new_path"));
  if (!to)
    return std::unexpected(to.error());
  const std::string taken = to->string() + " đã tồn tại — chọn tên khác (không ghi đè khi đổi tên)";
  if (!is_plain_file(*from))
    return std::unexpected(from->string() + " không tồn tại (hoặc không phải file)");
  struct stat st;
  if (::lstat(to->c_str(), &st) == 0)
    return std::unexpected(taken);
  make_parents(*to);
  // Never replaces a file that appeared since the check.
  if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) != 0)
    return errno == EEXIST ? std::unexpected(taken) : os_failure(errno);
  return "đã đổi " + from->string() + " → " + to->string();
}

} // namespace tarn::agent
