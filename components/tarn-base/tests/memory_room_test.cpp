// The memory a reader may still take: the kernel's own figures, as the files under /proc and the
// control-group folders write them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tarn/memory_room.hpp"

namespace tarn {
namespace {

TEST(MemoryRoom, ReadsMemAvailableAndSwapFree) {
  const std::string meminfo = "MemTotal:       24522528 kB\n"
                              "MemFree:          602224 kB\n"
                              "MemAvailable:   17189236 kB\n"
                              "SwapTotal:       2097148 kB\n"
                              "SwapFree:        1048576 kB\n";
  EXPECT_EQ(detail::meminfo_room(meminfo), (std::uint64_t{17189236} + 1048576) << 10);
  EXPECT_EQ(detail::meminfo_room("MemAvailable: 100 kB\n"), std::uint64_t{100} << 10);
  EXPECT_EQ(detail::meminfo_room("MemFree: 100 kB\n"), std::nullopt); // kernels before 3.14
}

TEST(MemoryRoom, ReadsAGroupsLimitAndUsage) {
  struct Case {
    const char* limit;
    const char* usage;
    std::optional<std::uint64_t> room;
  };
  const Case cases[] = {
      {"max\n", "123\n", std::nullopt},                        // v2, no limit
      {"9223372036854771712\n", "1695608832\n", std::nullopt}, // v1, no limit
      {"1073741824\n", "268435456\n", std::uint64_t{805306368}},
      {"1000\n", "4096\n", std::uint64_t{0}}, // over its limit already
      {"", "", std::nullopt},                 // no such group file
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::group_room(c.limit, c.usage), c.room) << c.limit;
}

TEST(MemoryRoom, SmallAmountsPassAndImpossibleOnesFail) {
  EXPECT_GT(available_memory(), 0u);
  EXPECT_TRUE(can_hold(1 << 20));
  EXPECT_FALSE(can_hold(std::uint64_t{1} << 60));
  std::string text;
  EXPECT_FALSE(reserve_checked(text, std::size_t{1} << 60));
  EXPECT_EQ(text.capacity(), std::string().capacity());
  EXPECT_TRUE(reserve_checked(text, 1000));
  EXPECT_GE(text.capacity(), 1000u);
}

// Under an address-space limit (`ulimit -v`) the room is what the limit leaves: a process
// limited to its present size plus 256 MiB may take 64 MiB more but not 512 MiB. Run in a child,
// so the limit never reaches the test process.
TEST(MemoryRoom, AnAddressSpaceLimitBoundsTheRoom) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1)
        pages = 0;
      std::fclose(f);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t{256} << 20);
    const rlimit lowered{limit, limit};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &lowered) != 0)
      ::_exit(2);
    const bool small = can_hold(std::uint64_t{64} << 20);
    const bool large = can_hold(std::uint64_t{512} << 20);
    ::_exit(small && !large ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace tarn
