// Looking at other processes from tests. A process may end between the listing of /proc and a
// read of its entries, and the kernel then fails the read (ESRCH): these readers answer as for a
// process that is gone. The process list and the stat fields come from tarn/process/proc.hpp.
// Also the tests' one wait for a condition, with a limit generous enough for a loaded machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tarn/process/proc.hpp"
#include "tarn/read_file.hpp"

namespace tarn::test {

// The whole of /proc/<pid>/<name> ("cmdline", "environ", "comm"); empty once the process is gone,
// and for a moment while it execs.
inline std::string proc_text(pid_t pid, const char* name) {
  auto text = read_whole_file(std::filesystem::path("/proc") / std::to_string(pid) / name);
  return text ? std::move(*text) : std::string();
}

// The state letter of the process ('R', 'S', 'Z', 't' when stopped by its tracer, ...); 0 once
// it is gone.
inline char proc_state(pid_t pid) {
  const auto st = process::read_proc_stat(pid);
  return st ? st->state : 0;
}

// Whether `ready` holds within `limit`, asked every 10 ms. Ask for a state that stays once
// reached: a process seen mid-exec shows no arguments for a moment, so asking twice could
// disagree.
template <class Ready>
bool eventually(Ready ready, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

} // namespace tarn::test
