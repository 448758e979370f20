// Reading the memory left to the process (see memory_room.hpp).
#include "memory_room.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

namespace tarn::workspace::detail {
namespace {

// Doubles as "no limit known": any real figure wins when std::min compares it with this.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
// 64 MiB, or 67108864 bytes; a request of exactly this size still passes without a look at /proc.
constexpr std::uint64_t kAlwaysAllowed = 64ull << 20;

// A file that can't be opened, an empty one, "max" and a word with trailing non-digits such as
// "12a" all come back as kUnlimited.
std::uint64_t read_number(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word == "max")
    return kUnlimited;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(word.c_str(), &end, 10);
  return end && *end == 0 ? v : kUnlimited;
}

// The room under the cgroup's limit (v2 memory.max, or v1 memory.limit_in_bytes).
std::uint64_t cgroup_room() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::uint64_t room = kUnlimited;
  while (std::getline(in, line)) {
    std::uint64_t limit = kUnlimited, used = 0;
    // "0::/a" leaves "/a", so the limit is read from /sys/fs/cgroup/a/memory.max.
    if (line.starts_with("0::")) {
      const std::string dir = "/sys/fs/cgroup" + line.substr(3);
      limit = read_number(dir + "/memory.max");
      used = limit == kUnlimited ? 0 : read_number(dir + "/memory.current");
    } else if (const auto at = line.find(":memory:"); at != std::string::npos) {
      // ":memory:" is 8 characters long: in "5:memory:/a" it is found at 1, and the path starts at
      // 9.
      std::string dir = "/sys/fs/cgroup/memory" + line.substr(at + 8);
      limit = read_number(dir + "/memory.limit_in_bytes");
      // When the process's own directory yields no number, the limit and the usage both come from
      // the hierarchy's root, so the two stay a pair.
      if (limit == kUnlimited) {
        dir = "/sys/fs/cgroup/memory";
        limit = read_number(dir + "/memory.limit_in_bytes");
      }
      used = limit == kUnlimited ? 0 : read_number(dir + "/memory.usage_in_bytes");
    }
    // Usage may exceed the limit; the subtraction is unsigned, so 100 less 120 must become 0 and
    // not wrap to a huge room. A line whose usage can't be read sets no bound.
    if (limit != kUnlimited && used != kUnlimited)
      room = std::min(room, limit > used ? limit - used : 0);
  }
  return room;
}

} // namespace

std::uint64_t memory_room() {
  std::uint64_t available = 0, swap = 0;
  bool found = false;
  if (std::FILE* f = std::fopen("/proc/meminfo", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned long long kb = 0;
      if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
        available = kb * 1024;
        found = true;
      } else if (std::sscanf(line, "SwapFree: %llu kB", &kb) == 1) {
        swap = kb * 1024;
      }
    }
    std::fclose(f);
  }
  // Without a MemAvailable line, free swap alone says too little, so only the cgroup can set a
  // bound.
  const std::uint64_t system = found ? available + swap : kUnlimited;
  return std::min(system, cgroup_room());
}

bool memory_allows(std::uint64_t bytes) {
  return bytes <= kAlwaysAllowed || bytes <= memory_room();
}

} // namespace tarn::workspace::detail
