// Process records read from /proc, against this process and a child with an awkward name.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "tarn/process/proc.hpp"
#include "tarn/process/process.hpp"
#include "tarn/read_file.hpp"

namespace tarn::process {
namespace {

TEST(ProcStat, ReadsThisProcess) {
  auto st = read_proc_stat(::getpid());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, 'R');
  EXPECT_EQ(st->ppid, ::getppid());
  EXPECT_EQ(st->pgrp, ::getpgrp());
  EXPECT_EQ(st->session, ::getsid(0));
  EXPECT_GT(st->start_time, 0u);
}

// The command name may hold spaces and parentheses; the fields after it still read right.
TEST(ProcStat, NameWithParenthesesAndSpaces) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarn-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto link = dir / "a) 1 2 (b";
  std::filesystem::remove(link);
  std::filesystem::create_symlink("/bin/sleep", link);
  auto child = Child::spawn(Command{.program = link.string(), .args = {"600"}});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // Spawning returns once the exec is done, so the record carries the new name.
  auto comm = read_whole_file("/proc/" + std::to_string(child->pid()) + "/comm");
  ASSERT_TRUE(comm);
  EXPECT_EQ(*comm, "a) 1 2 (b\n");
  auto st = read_proc_stat(child->pid());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ppid, ::getpid());
  EXPECT_EQ(st->pgrp, child->pid());
  EXPECT_EQ(st->session, ::getsid(0));
  (void)child->kill();
  (void)child->wait();
  std::filesystem::remove_all(dir);
}

TEST(NumberedEntries, ListsProcessesAndThreads) {
  const auto pids = numbered_entries();
  EXPECT_NE(std::ranges::find(pids, ::getpid()), pids.end());
  const auto threads = numbered_entries("/proc/self/task");
  EXPECT_NE(std::ranges::find(threads, ::getpid()), threads.end());
  EXPECT_TRUE(numbered_entries("/proc/self/no-such-folder").empty());
}

} // namespace
} // namespace tarn::process
