// The benchmark process's own memory: a field of /proc/self/status, and the peak reset.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace tarn::bench {

// The value of a "Vm…:" line of /proc/self/status in KiB (key with its colon), -1 when absent.
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  const std::string prefix(key);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0)
      return std::atol(line.c_str() + prefix.size());
  return -1;
}

// Forgets the peak resident set so far, so that VmHWM shows the peak from now on.
inline void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace tarn::bench
