// Reading other processes' /proc entries from tests. A process may end between the directory
// listing and the read, and the kernel then fails the read (ESRCH): these readers answer an
// empty text for it, as for a process that was never there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tarn/read_file.hpp"

namespace tarn::test {

// The whole of /proc/<pid>/<name> ("cmdline", "environ", "stat", "comm"); empty once the process
// is gone or while it is between its exec's steps.
inline std::string proc_text(pid_t pid, const char* name) {
  auto text = read_whole_file(std::filesystem::path("/proc") / std::to_string(pid) / name);
  return text ? std::move(*text) : std::string();
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...); 0 once the process is gone.
inline char proc_state(pid_t pid) {
  const std::string stat = proc_text(pid, "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The parent pid from /proc/<pid>/stat; 0 once the process is gone.
inline pid_t proc_parent(pid_t pid) {
  const std::string stat = proc_text(pid, "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 4 >= stat.size()
             ? 0
             : static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

// The pid an entry of /proc names; 0 for the entries that are not processes.
inline pid_t proc_pid(const std::filesystem::directory_entry& e) {
  const auto name = e.path().filename().string();
  return name.find_first_not_of("0123456789") == std::string::npos
             ? static_cast<pid_t>(std::stoi(name))
             : 0;
}

} // namespace tarn::test
