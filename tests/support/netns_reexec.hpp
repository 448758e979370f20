// For benchmarks that need the test network namespace: re-runs the current program under
// tests/support/netns_run.sh unless it already runs inside it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tarn::test {

inline void reexec_in_netns(int argc, char** argv) {
  if (std::getenv("TARN_NETNS_DIR"))
    return;
  std::string script = std::string(TARN_SOURCE_DIR) + "/tests/support/netns_run.sh";
  std::vector<char*> args{script.data(), const_cast<char*>("/proc/self/exe")};
  std::string self = std::string(realpath("/proc/self/exe", nullptr));
  args[1] = self.data();
  for (int i = 1; i < argc; ++i)
    args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(script.c_str(), args.data());
}

} // namespace tarn::test
