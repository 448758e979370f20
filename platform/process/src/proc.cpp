// Reading process records from /proc.
#include "tarn/process/proc.hpp"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>

#include "tarn/read_file.hpp"

namespace tarn::process {

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  auto text = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text)
    return std::nullopt;
  // "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice num_threads itrealvalue starttime ...": comm may hold
  // spaces and parentheses, so the fields start after the last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  ProcStat st;
  int tty = 0;
  unsigned long long start = 0;
  if (std::sscanf(text->c_str() + close + 1,
                  " %c %d %d %d %d %d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &st.state, &st.ppid, &st.pgrp, &st.session, &tty, &st.tpgid, &start) != 7)
    return std::nullopt;
  st.start_time = start;
  return st;
}

std::vector<pid_t> numbered_entries(const std::string& dir) {
  std::vector<pid_t> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d)
    return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long v = std::strtol(e->d_name, &end, 10);
    if (end && *end == 0 && v > 0)
      out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return out;
}

} // namespace tarn::process
