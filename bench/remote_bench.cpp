// The SSH back end against the OpenSSH client on the same loopback sshd, in the same run: 100
// command round trips, a 100 MB `cat`, and read_file of a 50 MB binary file against `ssh host cat`
// read into memory. The OpenSSH client reuses a warm master connection (ControlMaster=auto,
// ControlPersist), so both sides pay for channels, not for handshakes.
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

// Both the command that generates the 50 MB file and the checks on what was read use this
// constant, so they agree. The 100 MB size is a literal repeated in its generator, checks and byte
// counts, so change those together.
constexpr std::size_t kSize50 = 50'000'000;

struct Setup {
  fs::path dir;
  std::unique_ptr<test::LoopbackSshd> sshd;
  std::unique_ptr<test::ThrowawayAccount> account;
  fs::path key, data, data50, control;
  std::shared_ptr<remote::ssh::SshTransport> transport;
  std::vector<std::string> ssh_base;

  // The order matters: the server supplies the key and port, and the account must exist before
  // connect logs in with them.
  Setup() {
    dir = fs::temp_directory_path() / ("tarn-remote-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // This is mode 0711: the throwaway account can pass through the directory to open a file by
    // its path, but cannot list it.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    sshd = std::make_unique<test::LoopbackSshd>(dir / "sshd");
    key = sshd->make_key("id_bench", {"-t", "ed25519"});
    // The modulo keeps the suffix to at most five digits: pid 1234567 gives tarnbench34567.
    account = std::make_unique<test::ThrowawayAccount>(
        "tarnbench" + std::to_string(::getpid() % 100000), "pw-Bench-1");
    data = dir / "data.bin";
    data50 = dir / "data 50.bin";
    // The remote cat runs as the throwaway account, not as the user creating the file, so chmod
    // 644 grants the read whatever the umask is.
    test::run_program({"sh", "-c",
                       "head -c 100000000 /dev/urandom > '" + data.string() + "'; chmod 644 '" +
                           data.string() + "'"});
    // The space in this file's name means its path must stay quoted in any shell command that uses
    // it.
    test::run_program({"sh", "-c",
                       "head -c " + std::to_string(kSize50) + " /dev/urandom > '" +
                           data50.string() + "'; chmod 644 '" + data50.string() + "'"});
    ::setenv("HOME", (dir / "home").c_str(), 1);
    auto t = remote::ssh::connect(
        "127.0.0.1", sshd->port(), account->name(),
        remote::SshAuthPayload{remote::SshAuthPayload::KeyFile{key.string(), {}}}, {});
    // A throw here leaves the static in setup() unconstructed, so a later call to setup() would
    // start the construction again.
    if (!t)
      throw std::runtime_error(t.error().chain());
    transport = *t;
    control = dir / "cm";
    // The destination must stay last: the destructor inserts options just before it, and both
    // client helpers append the remote command after it.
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
  // Both clients disconnect before the server stops, and the directory goes last because it holds
  // the key, the control socket and the data files.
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
    // Plain quoting does not escape quotes inside the command. For 'cat '/tmp/x/data.bin'' the
    // local shell joins the pieces into one argument, cat /tmp/x/data.bin, which works because
    // that path has no spaces.
    line += "'" + command + "'";
    // Each call starts a local shell and an ssh client, and pclose waits for them, so process
    // start and exit are part of the measured time.
    FILE* p = ::popen(line.c_str(), "r");
    std::size_t total = 0;
    static char buf[1 << 16];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
      total += n;
    ::pclose(p);
    return total;
  }

  // `ssh host cat <file>`, its whole output read into memory as read_file keeps it.
  std::string openssh_cat(const fs::path& file) {
    std::string line;
    for (const auto& a : ssh_base)
      line += remote::shell_quote(a) + " ";
    // The inner quoting is for the remote shell and the outer for the local one. The local shell
    // removes its layer, and the path with the space still reaches cat as one argument.
    line += remote::shell_quote("cat " + remote::shell_quote(file.string()));
    FILE* p = ::popen(line.c_str(), "r");
    std::string out;
    static char buf[1 << 16];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
      out.append(buf, n);
    ::pclose(p);
    return out;
  }
};

// Built on the first call and destroyed at normal program exit. The benchmarks call this before
// their timing loop, which keeps key generation, file creation and login out of the results.
Setup& setup() {
  static Setup s;
  return s;
}

// One iteration is 100 sequential commands, so divide the reported time by 100 for a single round
// trip.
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
    // The result is tested before it is dereferenced, so a failed exec and a truncated output both
    // end in the same error.
    if (!out || out->stdout_bytes.size() != 100000000)
      state.SkipWithError("short output");
  }
  state.SetBytesProcessed(state.iterations() * 100000000);
}
BENCHMARK(BM_TarnCat100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The helper counts bytes and discards them, while the transport's exec returns the whole output
// in memory.
void BM_OpenSshCat100MB(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state)
    if (s.openssh("cat '" + s.data.string() + "'") != 100000000)
      state.SkipWithError("short output");
  state.SetBytesProcessed(state.iterations() * 100000000);
}
BENCHMARK(BM_OpenSshCat100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TarnReadFile50MB(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto bytes = s.transport->read_file(s.data50.string());
    if (!bytes || bytes->size() != kSize50)
      state.SkipWithError("short read");
  }
  // The multiplication mixes a signed count with an unsigned size, hence the cast back. Five
  // iterations give 250,000,000 bytes, from which the library derives the throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize50));
}
BENCHMARK(BM_TarnReadFile50MB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenSshCat50MB(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state)
    if (s.openssh_cat(s.data50).size() != kSize50)
      state.SkipWithError("short read");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize50));
}
BENCHMARK(BM_OpenSshCat50MB)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
