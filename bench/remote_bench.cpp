// SSH command execution against the OpenSSH client on the same loopback sshd, in the same run:
// 100 command round trips and a 100 MB `cat`. The OpenSSH client reuses a warm master connection
// (ControlMaster=auto, ControlPersist), so both sides pay for channels, not for handshakes.
// Needs root (a throwaway account with /bin/sh runs the commands) and /usr/sbin/sshd.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "../tests/support/sshd.hpp"
#include "tarn/remote/ssh.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarn;

struct Setup {
  fs::path dir;
  std::unique_ptr<test::LoopbackSshd> sshd;
  std::unique_ptr<test::ThrowawayAccount> account;
  fs::path key, data, control;
  std::shared_ptr<remote::ssh::SshTransport> transport;
  std::vector<std::string> ssh_base;

  Setup() {
    dir = fs::temp_directory_path() / ("tarn-remote-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    sshd = std::make_unique<test::LoopbackSshd>(dir / "sshd");
    key = sshd->make_key("id_bench", {"-t", "ed25519"});
    account = std::make_unique<test::ThrowawayAccount>(
        "tarnbench" + std::to_string(::getpid() % 100000), "pw-Bench-1");
    data = dir / "data.bin";
    test::run_program({"sh", "-c",
                       "head -c 100000000 /dev/urandom > '" + data.string() + "'; chmod 644 '" +
                           data.string() + "'"});
    ::setenv("HOME", (dir / "home").c_str(), 1);
    auto t = remote::ssh::connect(
        "127.0.0.1", sshd->port(), account->name(),
        remote::SshAuthPayload{remote::SshAuthPayload::KeyFile{key.string(), {}}}, {});
    if (!t)
      throw std::runtime_error(t.error().chain());
    transport = *t;
    control = dir / "cm";
    ssh_base = {"ssh",
                "-q",
                "-o",
                "BatchMode=yes",
                "-o",
                "StrictHostKeyChecking=no",
                "-o",
                "UserKnownHostsFile=/dev/null",
                "-o",
                "ControlMaster=auto",
                "-o",
                "ControlPath=" + control.string(),
                "-o",
                "ControlPersist=600",
                "-i",
                key.string(),
                "-p",
                std::to_string(sshd->port()),
                account->name() + "@127.0.0.1"};
    openssh("true"); // warm the master
  }
  ~Setup() {
    transport.reset();
    auto stop = ssh_base;
    stop.insert(stop.end() - 1, {"-O", "exit"});
    test::run_program(stop);
    sshd.reset();
    account.reset();
    fs::remove_all(dir);
  }

  // Runs the OpenSSH client for one command and reads its whole output.
  std::size_t openssh(const std::string& command) {
    std::string line;
    for (const auto& a : ssh_base)
      line += "'" + a + "' ";
    line += "'" + command + "'";
    FILE* p = ::popen(line.c_str(), "r");
    std::size_t total = 0;
    static char buf[1 << 16];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
      total += n;
    ::pclose(p);
    return total;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_TarnExecRoundTrips(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state)
    for (int i = 0; i < 100; ++i)
      benchmark::DoNotOptimize(s.transport->exec("true"));
}
BENCHMARK(BM_TarnExecRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenSshExecRoundTrips(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state)
    for (int i = 0; i < 100; ++i)
      benchmark::DoNotOptimize(s.openssh("true"));
}
BENCHMARK(BM_OpenSshExecRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TarnCat100MB(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto out = s.transport->exec("cat '" + s.data.string() + "'");
    if (!out || out->stdout_bytes.size() != 100000000)
      state.SkipWithError("short output");
  }
  state.SetBytesProcessed(state.iterations() * 100000000);
}
BENCHMARK(BM_TarnCat100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenSshCat100MB(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state)
    if (s.openssh("cat '" + s.data.string() + "'") != 100000000)
      state.SkipWithError("short output");
  state.SetBytesProcessed(state.iterations() * 100000000);
}
BENCHMARK(BM_OpenSshCat100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
