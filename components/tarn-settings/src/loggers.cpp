// File loggers: the logger table, line formats, rotation into numbered backups, and the rule that
// log files live below the logs folder.
#include "tarn/settings/loggers.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarn/nul_text.hpp"
#include "tarn/read_file.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::settings {
namespace fs = std::filesystem;

namespace {

std::string os_error(int code) {
  return std::error_code(code, std::generic_category()).message() + " (os error " +
         std::to_string(code) + ")";
}
std::string os_error(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// The log file opened for writing, or the errno of the failure. The open never waits: a FIFO
// without a reader would hold it for ever, and a device is no log. What exists and is neither a
// regular file nor a folder (whose open fails as it always did) is refused with ENODEV, before the
// open and again on the open descriptor.
std::expected<UniqueFd, int> open_log_file(const fs::path& path, int flags) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return std::unexpected(ENODEV);
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
  if (fd.get() < 0)
    return std::unexpected(errno);
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(errno);
  if (!S_ISREG(st.st_mode))
    return std::unexpected(ENODEV);
  return fd;
}

// Whether `path` names something strictly inside `dir`, after making both absolute, resolving
// the symbolic links of their existing parts and removing "." and "..".
bool inside(const fs::path& dir, const fs::path& path) {
  std::error_code ec;
  const fs::path d = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec)
    return false;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec)
    return false;
  auto di = d.begin();
  auto pi = p.begin();
  for (; di != d.end(); ++di, ++pi) {
    if (di->empty() && std::next(di) == d.end())
      break; // trailing separator
    if (pi == p.end() || *di != *pi)
      return false;
  }
  for (; pi != p.end(); ++pi)
    if (!pi->empty())
      return true;
  return false;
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

std::expected<void, std::string> rotate(const LoggerEntry& e) {
  std::error_code ec;
  const fs::path oldest = log_backup_path(e.path, e.max_backups);
  if (fs::exists(oldest, ec)) {
    fs::remove(oldest, ec);
    if (ec)
      return std::unexpected("Failed to remove oldest log: " + os_error(ec));
  }
  for (std::uint64_t n = e.max_backups - 1; n >= 1; --n) {
    const fs::path from = log_backup_path(e.path, n);
    if (fs::exists(from, ec)) {
      fs::rename(from, log_backup_path(e.path, n + 1), ec);
      if (ec)
        return std::unexpected("Failed to rotate log " + std::to_string(n) + ": " + os_error(ec));
    }
  }
  if (fs::exists(e.path, ec)) {
    fs::rename(e.path, log_backup_path(e.path, 1), ec);
    if (ec)
      return std::unexpected("Failed to rotate current log: " + os_error(ec));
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
  std::error_code ec;
  if (file.has_parent_path())
    fs::create_directories(file.parent_path(), ec); // a failure shows up at the first write

  std::scoped_lock counter(counter_mutex_);
  ++next_id_; // wraps from 4294967295 to 0
  std::string id = "log-" + name + "-" + std::to_string(next_id_);
  std::scoped_lock table(table_mutex_);
  loggers_[id] =
      LoggerEntry{file, kLogMaxSize, kLogMaxBackups, level, rotating, !donot_use_formatters};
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
  std::error_code ec;
  if (e.rotating && fs::exists(e.path, ec)) {
    if (fs::is_other(fs::status(e.path, ec)))
      return std::unexpected("Failed to get log file metadata: " +
                             std::string(kNotRegularFileText));
    const auto size = fs::file_size(e.path, ec);
    if (ec)
      return std::unexpected("Failed to get log file metadata: " + os_error(ec));
    if (size >= e.max_size) {
      if (auto r = rotate(e); !r)
        return r;
    }
  }
  auto fd = open_log_file(e.path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd)
    return std::unexpected("open log: " + read_error_text(fd.error()));
  const std::string line = format_log_line(e.use_formatters, level, message);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd->get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected("write log: " + os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> LoggerStore::flush(const std::string& id) {
  std::scoped_lock table(table_mutex_);
  auto it = loggers_.find(id);
  if (it == loggers_.end())
    return std::unexpected(std::string("logger not found"));
  std::error_code ec;
  if (!fs::exists(it->second.path, ec))
    return {};
  auto fd = open_log_file(it->second.path, O_WRONLY);
  if (!fd)
    return std::unexpected("Failed to open log file for flushing: " + read_error_text(fd.error()));
  if (::fsync(fd->get()) != 0)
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
