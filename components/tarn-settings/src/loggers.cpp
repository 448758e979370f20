// File loggers: the logger table, line formats, rotation into numbered backups, and the rule that
// log files live below the logs folder. Every file operation goes through descriptors of the data
// folder: from the logs folder down no link is followed and nothing but a regular file is
// written, so a link or FIFO put there (before or after the logger was made) is refused.
#include "tarn/settings/loggers.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarn/data_files.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/read_file.hpp"
#include "tarn/whole_file.hpp"

namespace tarn::settings {
namespace fs = std::filesystem;

namespace {

std::string os_error(int code) {
  return std::error_code(code, std::generic_category()).message() + " (os error " +
         std::to_string(code) + ")";
}

// The part of `path` below `dir` ("/"-separated), compared as written after making both absolute
// and removing "." and ".."; nothing when `path` is not below `dir` that way.
std::optional<std::string> lexically_below(const fs::path& dir, const fs::path& path) {
  std::error_code ec;
  const fs::path d = fs::absolute(dir, ec).lexically_normal();
  const fs::path p = fs::absolute(path, ec).lexically_normal();
  if (ec)
    return std::nullopt;
  auto di = d.begin();
  auto pi = p.begin();
  for (; di != d.end(); ++di, ++pi) {
    if (di->empty() && std::next(di) == d.end())
      break; // trailing separator
    if (pi == p.end() || *di != *pi)
      return std::nullopt;
  }
  std::string below;
  for (; pi != p.end(); ++pi) {
    if (pi->empty())
      continue;
    if (!below.empty())
      below += '/';
    below += pi->native();
  }
  if (below.empty())
    return std::nullopt;
  return below;
}

// Whether `path` names something strictly inside `dir`, after making both absolute, resolving
// the symbolic links of their existing parts and removing "." and "..".
bool inside(const fs::path& dir, const fs::path& path) {
  std::error_code ec;
  const fs::path d = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec)
    return false;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return !ec && lexically_below(d, p).has_value();
}

void two_digits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Local time as "%Y-%m-%d %H:%M:%S" with three digits of milliseconds.
std::string local_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  const int millis = static_cast<int>(ms.count() % 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + millis / 100));
  two_digits(out, millis % 100);
  return out;
}

// "a/b/c" -> ("a/b", "c").
std::pair<std::string, std::string> split_last(const std::string& relative) {
  const auto slash = relative.rfind('/');
  if (slash == std::string::npos)
    return {"", relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// Whether the entry `name` of the open folder `dir` exists, and its own status (links are not
// followed).
std::optional<struct stat> entry_status(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return st;
}

// Moves the log file `name` of the open folder `dir` into its numbered backups, there.
std::expected<void, std::string> rotate(const LoggerEntry& e, int dir, const std::string& name) {
  auto backup = [&](std::uint64_t n) { return log_backup_path(fs::path(name), n).string(); };
  const std::string oldest = backup(e.max_backups);
  if (entry_status(dir, oldest) && ::unlinkat(dir, oldest.c_str(), 0) != 0)
    return std::unexpected("Failed to remove oldest log: " + os_error(errno));
  for (std::uint64_t n = e.max_backups - 1; n >= 1; --n) {
    const std::string from = backup(n);
    if (entry_status(dir, from) && ::renameat(dir, from.c_str(), dir, backup(n + 1).c_str()) != 0)
      return std::unexpected("Failed to rotate log " + std::to_string(n) + ": " + os_error(errno));
  }
  if (entry_status(dir, name) && ::renameat(dir, name.c_str(), dir, backup(1).c_str()) != 0)
    return std::unexpected("Failed to rotate current log: " + os_error(errno));
  return {};
}

// Rotates the log file `name` of the open folder `dir` when it has reached the logger's size.
std::expected<void, std::string> rotate_if_due(const LoggerEntry& e, int dir,
                                               const std::string& name) {
  const auto st = entry_status(dir, name);
  if (!st)
    return {};
  if (!S_ISREG(st->st_mode))
    return std::unexpected("Failed to get log file metadata: " + std::string(kNotRegularFileText));
  if (static_cast<std::uint64_t>(st->st_size) < e.max_size)
    return {};
  return rotate(e, dir, name);
}

// Appends the whole line or nothing: a failed write (a full disk) is cut back off the file, so it
// holds whole lines only.
std::expected<void, std::string> append_line(int fd, std::string_view line) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (auto ok = write_all(fd, line); !ok) {
    if (end >= 0 && ::ftruncate(fd, end) != 0) {
    }
    return std::unexpected("write log: " + os_error(ok.error()));
  }
  return {};
}

} // namespace

const char* log_level_name(std::uint32_t level) {
  switch (level) {
  case 0:
    return "TRACE";
  case 1:
    return "DEBUG";
  case 2:
    return "INFO";
  case 3:
    return "WARN";
  case 4:
    return "ERROR";
  default:
    return "UNKNOWN";
  }
}

fs::path log_backup_path(const fs::path& path, std::uint64_t n) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  std::string base = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return path.parent_path() / (base + ".log." + std::to_string(n));
}

std::string format_log_line(bool use_formatters, std::uint32_t level, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size() + 40);
  if (use_formatters) {
    out.push_back('[');
    out += local_timestamp();
    out.push_back(' ');
    out += log_level_name(level);
    out += "] ";
  }
  for (const char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  out.push_back('\n');
  return out;
}

std::expected<std::string, std::string> LoggerStore::create(const std::string& name,
                                                            const std::string& path, bool rotating,
                                                            bool donot_use_formatters,
                                                            std::uint32_t level) {
  const fs::path file(path);
  if (logs_dir_.empty())
    return std::unexpected(std::string("log files are disabled: the logs folder is unknown"));
  // The checks below and every later write would see such a path only up to its NUL.
  if (holds_nul(path))
    return std::unexpected("log file path '" + path + "': " + std::string(kPathNulText));
  if (!inside(logs_dir_, file))
    return std::unexpected("log file path '" + path + "' is outside the logs folder '" +
                           logs_dir_.string() + "'");
  // The data folder holding the logs folder may be a link; from the logs folder down nothing is
  // followed, so a link there (to a file or a folder) is refused.
  auto below = lexically_below(logs_dir_, file);
  if (!below) {
    std::error_code ec;
    below = lexically_below(fs::weakly_canonical(logs_dir_, ec), file);
  }
  if (!below)
    return std::unexpected("log file path '" + path + "': " + std::string(kNotRegularFileText));
  const std::string relative = logs_dir_.filename().string() + "/" + *below;
  const auto [folder, leaf] = split_last(relative);
  std::error_code ec;
  fs::create_directories(data_dir(), ec); // a failure shows up at the first write
  auto dir = open_data_folder(data_dir(), folder, true);
  bool link = !dir && dir.error() == ENODEV;
  if (dir)
    if (const auto st = entry_status(dir->get(), leaf))
      link = S_ISLNK(st->st_mode);
  if (link)
    return std::unexpected("log file path '" + path + "': " + std::string(kNotRegularFileText));

  std::scoped_lock counter(counter_mutex_);
  ++next_id_; // wraps from 4294967295 to 0
  std::string id = "log-" + name + "-" + std::to_string(next_id_);
  std::scoped_lock table(table_mutex_);
  loggers_[id] =
      LoggerEntry{relative, kLogMaxSize, kLogMaxBackups, level, rotating, !donot_use_formatters};
  return id;
}

std::expected<void, std::string> LoggerStore::write(const std::string& id, std::uint32_t level,
                                                    std::string_view message) {
  std::scoped_lock table(table_mutex_);
  auto it = loggers_.find(id);
  if (it == loggers_.end())
    return std::unexpected(std::string("logger not found"));
  const LoggerEntry& e = it->second;
  if (level < e.level)
    return {};
  const auto [folder, leaf] = split_last(e.below);
  auto dir = open_data_folder(data_dir(), folder, false);
  if (!dir)
    return std::unexpected("open log: " + read_error_text(dir.error()));
  if (e.rotating)
    if (auto r = rotate_if_due(e, dir->get(), leaf); !r)
      return r;
  auto file = open_data_file_at(dir->get(), leaf, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!file)
    return std::unexpected("open log: " + read_error_text(file.error()));
  return append_line(file->fd.get(), format_log_line(e.use_formatters, level, message));
}

std::expected<void, std::string> LoggerStore::flush(const std::string& id) {
  std::scoped_lock table(table_mutex_);
  auto it = loggers_.find(id);
  if (it == loggers_.end())
    return std::unexpected(std::string("logger not found"));
  auto file = open_data_file(data_dir(), it->second.below, O_WRONLY);
  if (!file && file.error() == ENOENT)
    return {};
  if (!file)
    return std::unexpected("Failed to open log file for flushing: " +
                           read_error_text(file.error()));
  if (::fsync(file->fd.get()) != 0)
    return std::unexpected("Failed to flush log file: " + os_error(errno));
  return {};
}

std::expected<void, std::string> LoggerStore::set_level(const std::string& id,
                                                        std::uint32_t level) {
  std::scoped_lock table(table_mutex_);
  auto it = loggers_.find(id);
  if (it == loggers_.end())
    return std::unexpected(std::string("logger not found"));
  it->second.level = level;
  return {};
}

void LoggerStore::drop(const std::string& id) {
  std::scoped_lock table(table_mutex_);
  loggers_.erase(id);
}

} // namespace tarn::settings
