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
#include "tarn/workspace/files/confined.hpp"
#include "tarn/workspace/search/glob_set.hpp"
#include "tarn/workspace/search/search_walk.hpp"
#include "tarn/write_all.hpp"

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

ToolAnswer io_failure(const workspace::IoError& e) {
  return std::unexpected(e.text());
}

// What the path names (a final link followed) is a regular file.
bool is_plain_file(const workspace::ConfinedPath& p) {
  auto st = workspace::stat_confined(p, STATX_TYPE);
  return st && S_ISREG(st->stx_mode);
}

// The entry's name is one of the folders no tool walks into.
bool is_skipped_name(std::string_view name) {
  return name == "out" || name == ".git" || name == "dist" || name == ".next" || name == "target" ||
         name == "node_modules";
}

} // namespace

ToolAnswer read_file_tool(ToolContext& context, const json::Value& args) {
  auto path = context.resolve_confined(arg_text(args, "path"));
  if (!path)
    return std::unexpected(path.error());
  // Opened without blocking and judged on the descriptor: a FIFO or device cannot hold the run.
  auto file = workspace::open_for_reading(path->at);
  if (!file)
    return io_failure(file.error());
  const int fd = file->fd.get();
  if (static_cast<std::uint64_t>(file->st.st_size) <= kMaxTextFileBytes) {
    // One byte more than the limit tells a file that grew since the size was taken.
    auto text = read_up_to(fd, kMaxTextFileBytes + 1);
    if (!text)
      return os_failure(text.error());
    if (text->size() <= kMaxTextFileBytes) {
      if (!valid_utf8(*text))
        return std::unexpected(std::string(kInvalidUtf8));
      // Only a complete answer counts as a read of the file.
      if (text->size() <= kToolOutputCap) {
        context.record_read(path->path);
        return std::move(*text);
      }
      return cap_tool_output(*text);
    }
    if (::lseek(fd, 0, SEEK_SET) < 0)
      return os_failure(errno);
  }
  std::string sample;
  if (auto head = read_up_to(fd, kSampledReadBytes); head && valid_utf8(*head))
    sample = std::move(*head);
  sample += kSampledNote;
  return cap_tool_output(sample);
}

ToolAnswer list_dir_tool(ToolContext& context, const json::Value& args) {
  auto path = context.resolve_confined(arg_text(args, "path"));
  if (!path)
    return std::unexpected(path.error());
  auto opened = workspace::open_dir_confined(path->at);
  if (!opened)
    return io_failure(opened.error());
  DIR* dir = ::fdopendir(opened->get());
  if (!dir)
    return os_failure(errno);
  opened->release(); // the stream owns it now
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
  auto path = context.resolve_confined(arg_text(args, "path"));
  if (!path)
    return std::unexpected(path.error());
  if (!arg_text(args, "edit_type").empty())
    return std::string(kEditTypeRefusal);
  if (auto refusal = context.check_overwrite(path->path))
    return std::move(*refusal);
  // Without a read or a confirmation the check found no file: it is created only where still
  // nothing stands, and one that appeared meanwhile (not read) meets the refusal.
  bool may_replace = false;
  {
    std::lock_guard lock(context.files_mu);
    may_replace =
        context.read_files.contains(path->path) || context.overwrite_confirmed.contains(path->path);
  }
  // Missing folders are created beneath the root; a temporary file beside the target is renamed
  // over it, keeping the target's mode. A file that came and went again meanwhile is tried anew.
  constexpr int kCreateAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    auto ok = workspace::write_confined(path->at, arg_text(args, "content"), true, may_replace);
    if (ok)
      return "đã ghi " + path->path.string();
    if (may_replace || ok.error().code != EEXIST || attempt == kCreateAttempts)
      return io_failure(ok.error());
    if (auto refusal = context.check_overwrite(path->path))
      return std::move(*refusal);
  }
}

namespace {

// The whole patch of a file above the size the tools read whole: planned on a reading in pieces,
// then written through the whole-file writer in pieces.
ToolAnswer apply_patch_streamed(const workspace::ConfinedPath& at, const fs::path& shown,
                                const workspace::ReadableFile& file, std::string_view patch,
                                const std::string& missing) {
  const int fd = file.fd.get();
  const TextReader read = [fd](std::uint64_t offset,
                               std::span<char> into) -> std::expected<std::size_t, int> {
    for (;;) {
      const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
      if (n >= 0)
        return static_cast<std::size_t>(n);
      if (errno != EINTR)
        return std::unexpected(errno);
    }
  };
  auto failure = [&](const StreamedPatchFailure& f) -> ToolAnswer {
    if (f.kind == StreamedPatchFailure::Kind::patch)
      return std::unexpected(f.text);
    if (f.kind == StreamedPatchFailure::Kind::write)
      return io_failure(workspace::IoError::from_open_errno(f.code));
    return std::unexpected(missing);
  };
  auto plan = StreamedPatch::plan(read, patch);
  if (!plan)
    return failure(plan.error());
  auto out = workspace::begin_write_confined(at, true);
  if (!out)
    return io_failure(out.error());
  const int to = out->fd();
  if (auto ok = plan->write(read, [to](std::string_view b) { return write_all(to, b); }); !ok)
    return failure(ok.error());
  // What was read twice is the file as it was opened: one changed meanwhile is left to its writer.
  struct stat now {};
  if (::fstat(fd, &now) != 0 || now.st_size != file.st.st_size ||
      now.st_mtim.tv_sec != file.st.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != file.st.st_mtim.tv_nsec)
    return std::unexpected(missing);
  if (auto ok = out->commit(); !ok)
    return io_failure(workspace::IoError::from_open_errno(ok.error()));
  return "đã vá " + shown.string() + " (" + std::to_string(plan->hunks()) + " hunk)";
}

} // namespace

ToolAnswer apply_patch_tool(ToolContext& context, const json::Value& args) {
  auto path = context.resolve_confined(arg_text(args, "path"));
  if (!path)
    return std::unexpected(path.error());
  std::string patch = arg_text(args, "patch");
  if (patch.empty())
    patch = arg_text(args, "diff");
  if (patch.empty())
    return std::unexpected(std::string(kMissingPatch));
  const std::string missing =
      path->path.string() + " không tồn tại — tạo file mới thì dùng apply_edit";
  auto file = workspace::open_for_reading(path->at);
  if (!file || !S_ISREG(file->st.st_mode))
    return std::unexpected(missing);
  // A file above the size the tools read whole is never held: it is patched as it is read.
  std::optional<std::string> text;
  if (static_cast<std::uint64_t>(file->st.st_size) <= kMaxTextFileBytes) {
    // One byte more than the limit tells a file that grew since its size was taken.
    auto bytes = read_up_to(file->fd.get(), kMaxTextFileBytes + 1);
    if (!bytes)
      return std::unexpected(missing);
    if (bytes->size() <= kMaxTextFileBytes)
      text = std::move(*bytes);
  }
  if (!text)
    return apply_patch_streamed(path->at, path->path, *file, patch, missing);
  if (!valid_utf8(*text))
    return std::unexpected(missing);
  auto patched = apply_unified_diff(*text, patch);
  if (!patched)
    return std::unexpected(std::move(patched.error()));
  if (auto ok = workspace::write_confined(path->at, patched->text, true); !ok)
    return io_failure(ok.error());
  return "đã vá " + path->path.string() + " (" + std::to_string(patched->hunks) + " hunk)";
}

ToolAnswer delete_file_tool(ToolContext& context, const json::Value& args) {
  auto path = context.resolve_confined(arg_text(args, "path"));
  if (!path)
    return std::unexpected(path.error());
  if (!is_plain_file(path->at))
    return std::unexpected(path->path.string() + " không tồn tại (hoặc không phải file)");
  // The entry goes: a link is unlinked, never what it points at.
  if (auto ok = workspace::remove_entry(path->at, workspace::RemoveKind::file); !ok)
    return io_failure(ok.error());
  context.forget(path->path);
  return "đã xoá " + path->path.string();
}

ToolAnswer rename_file_tool(ToolContext& context, const json::Value& args) {
  auto from = context.resolve_confined(arg_text(args, "path"));
  if (!from)
    return std::unexpected(from.error());
  auto to = context.resolve_confined(arg_text(args, "new_path"));
  if (!to)
    return std::unexpected(to.error());
  const std::string taken =
      to->path.string() + " đã tồn tại — chọn tên khác (không ghi đè khi đổi tên)";
  if (!is_plain_file(from->at))
    return std::unexpected(from->path.string() + " không tồn tại (hoặc không phải file)");
  if (workspace::stat_entry(to->at))
    return std::unexpected(taken);
  // Missing folders above the new path are created; a file that appeared since the check is
  // never replaced.
  if (auto ok = workspace::rename_entry(from->at, to->at, true, true); !ok)
    return ok.error().code == EEXIST ? std::unexpected(taken) : io_failure(ok.error());
  return "đã đổi " + from->path.string() + " → " + to->path.string();
}

} // namespace tarn::agent
