// The supervisor's bounded wait for the port line: a host that never answers is ended with its
// whole tree once the bound has passed, and the error carries what it wrote on standard error.
#include <gtest/gtest.h>

#include <regex>

#include "host_fixture.hpp"
#include "proc_scan.hpp"
#include "tarn/extension_host/supervisor.hpp"

namespace tarn::extension_host {
namespace {

using test::HostFixture;

bool gone(pid_t pid) {
  // Gone, or a zombie that is no longer ours to reap.
  const char state = tarn::test::proc_state(pid);
  return state == 0 || state == 'Z';
}

TEST_F(HostFixture, SilentHostIsEndedWithItsTreeAfterTheBound) {
  // The host forks a grandchild, reports both pids on standard error and then says nothing.
  tarn::test::write_file(root / "resources/extension-host/server.cjs", R"(
    const { spawn } = require('child_process');
    const c = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
    process.stderr.write(`pids ${process.pid} ${c.pid}\n`);
    setInterval(() => {}, 1000);
  )");
  Supervisor sup(std::chrono::milliseconds(1500));
  auto port = sup.start(config);
  ASSERT_FALSE(port);
  const std::regex text(
      R"(^extension host did not send its port within 1 seconds \(init_data_file=.*/tarn-init-[0-9a-f-]{36}\.json\)\. stderr: pids (\d+) (\d+)$)");
  std::smatch m;
  const std::string error = port.error().message();
  ASSERT_TRUE(std::regex_match(error, m, text)) << error;
  EXPECT_TRUE(gone(std::stoi(m[1].str())));
  const pid_t grandchild = std::stoi(m[2].str());
  EXPECT_TRUE(tarn::test::eventually([&] { return gone(grandchild); }));
  const auto status = sup.status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.total_crashes, 0u);
}

} // namespace
} // namespace tarn::extension_host
