// What /proc says about processes: the numbered entries of a /proc folder and the fields of
// /proc/<pid>/stat that the process-tree and terminal-session code read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn::process {

struct ProcStat {
  char state = 0; // 'Z' zombie, 'X' dead, ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  pid_t tpgid = 0;              // foreground process group of the controlling terminal
  std::uint64_t start_time = 0; // clock ticks after boot
};

// The fields of /proc/<pid>/stat; nullopt when the process is gone or the record is unreadable.
std::optional<ProcStat> read_proc_stat(pid_t pid);

// The numbered entries of `dir`: the processes in "/proc", the threads in "/proc/<pid>/task".
// Empty when the folder cannot be read.
std::vector<pid_t> numbered_entries(const std::string& dir = "/proc");

} // namespace tarn::process
