// File loggers created by the web interface: each logger is a description of a file below the
// user data directory's "logs" folder; every write opens the file, appends one whole line (or,
// when the write fails, nothing) and closes it. A rotating logger moves a file that has reached
// 10 MiB into numbered backups (5 kept).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace tarn::settings {

inline constexpr std::uint64_t kLogMaxSize = 10485760;
inline constexpr std::uint64_t kLogMaxBackups = 5;

struct LoggerEntry {
  std::string below; // the file below the data folder: "logs/..."
  std::uint64_t max_size = kLogMaxSize;
  std::uint64_t max_backups = kLogMaxBackups;
  std::uint32_t level = 0;
  bool rotating = false;
  bool use_formatters = true;
};

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", then "UNKNOWN".
const char* log_level_name(std::uint32_t level);
// Backup `n` of a log file: its extension replaced by "log." + n ("app.log" -> "app.log.3",
// "server" -> "server.log.3", ".hidden" -> ".hidden.log.3").
std::filesystem::path log_backup_path(const std::filesystem::path& path, std::uint64_t n);
// One written line: "[time LEVEL] message\n" or "message\n"; control characters other than tab
// in the message are escaped so that one call writes exactly one line.
std::string format_log_line(bool use_formatters, std::uint32_t level, std::string_view message);

class LoggerStore {
public:
  // `logs_dir`: the only folder (with its subfolders) that loggers may write to. Empty: none. The
  // folder holding it (the user data folder) may be a link; the logs folder and what is below it
  // are used without following links.
  explicit LoggerStore(std::filesystem::path logs_dir)
      : logs_dir_(std::move(logs_dir).lexically_normal()) {
    if (!logs_dir_.empty() && !logs_dir_.has_filename())
      logs_dir_ = logs_dir_.parent_path(); // a trailing separator
  }

  const std::filesystem::path& logs_dir() const { return logs_dir_; }

  // Answers the new id, "log-{name}-{counter}". Refuses a path outside the logs folder, and one
  // that reaches the file through a link below the data folder ("not a regular file").
  std::expected<std::string, std::string> create(const std::string& name, const std::string& path,
                                                 bool rotating, bool donot_use_formatters,
                                                 std::uint32_t level);
  std::expected<void, std::string> write(const std::string& id, std::uint32_t level,
                                         std::string_view message);
  std::expected<void, std::string> flush(const std::string& id);
  std::expected<void, std::string> set_level(const std::string& id, std::uint32_t level);
  void drop(const std::string& id);

private:
  std::filesystem::path data_dir() const { return logs_dir_.parent_path(); }

  std::filesystem::path logs_dir_;
  std::mutex table_mutex_;
  std::map<std::string, LoggerEntry> loggers_;
  std::mutex counter_mutex_;
  std::uint32_t next_id_ = 0;
};

} // namespace tarn::settings
