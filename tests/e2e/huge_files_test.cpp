// Files larger than memory: each reader whose Part sets no limit answers its own error form with
// "Cannot allocate memory (os error 12)" at once, before it reads, and the core goes on; an
// allocation that fails inside a command (here the reply of a file read under an address-space
// limit) fails that command with the same cause.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include "driver.hpp"
#include "proc_scan.hpp"
#include "scratch.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Object;

const std::string kNoMemory = "Cannot allocate memory (os error 12)";

std::string answer(const std::expected<json::Value, std::string>& r) {
  return r ? "ok" : r.error();
}

TEST(HugeFiles, ReadersOfAFileLargerThanMemoryFailAtOnce) {
  TempDir t;
  const std::string disk = (t / "disk.img").string();
  ASSERT_EQ(shell_output("truncate -s 64G " + sh_quote(disk) + " && echo ok"), "ok");
  Driver d;
  const std::string io = disk + ": I/O error at " + disk + ": " + kNoMemory;
  EXPECT_EQ(answer(d.call("read_file", Object{{"path", disk}})), io);
  EXPECT_EQ(answer(d.call("read_file_bytes", Object{{"path", disk}})), io);
  EXPECT_EQ(answer(d.call("file_summary", Object{{"path", disk}})),
            "Failed to read file: " + kNoMemory);
  EXPECT_EQ(answer(d.call("uuid_v4")), "ok");
  EXPECT_EQ(d.close(), 0);
}

// The core runs under an address-space limit of its present size plus 512 MiB: a 160 MB file
// is read, and its reply (four bytes a byte) is more than the limit gives.
TEST(HugeFiles, AFailedAllocationFailsTheCommandOnly) {
  TempDir t;
  const std::string file = (t / "big.bin").string();
  ASSERT_EQ(shell_output("head -c 160000000 /dev/zero > " + sh_quote(file) + " && echo ok"), "ok");
  Driver d;
  ASSERT_TRUE(d.call("uuid_v4"));
  const long size_kib = proc_status_kib(d.pid(), "VmSize");
  ASSERT_GT(size_kib, 0);
  const rlim_t limit = (static_cast<rlim_t>(size_kib) << 10) + (rlim_t{512} << 20);
  const rlimit lowered{limit, limit};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_AS, &lowered, nullptr), 0);
  EXPECT_EQ(answer(d.call("read_file_bytes", Object{{"path", file}})), kNoMemory);
  EXPECT_EQ(answer(d.call("uuid_v4")), "ok");
  EXPECT_EQ(d.close(), 0);
}

} // namespace
} // namespace tarn::test
