// The fields of /proc/<pid>/stat that the session code reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "tarn/read_file.hpp"

namespace tarn::terminal::detail {

struct ProcStat {
  char state = 0; // 'Z' zombie, 'X' dead, ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  pid_t tpgid = 0;              // foreground process group of the controlling terminal
  std::uint64_t start_time = 0; // clock ticks after boot
};

inline std::optional<ProcStat> read_proc_stat(pid_t pid) {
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

} // namespace tarn::terminal::detail
