// Terminal sessions through the headless driver, each against a peer in the same run:
// - polled: `yes | head -c 200000000` in a term_* session polled every 16 ms, against
//   `script -qfc 'yes | head -c 200000000' /dev/null > /dev/null`;
// - streamed: `cat` of a 100 MB file in a terminal_* session read from the event stream, against
//   `script -qfc 'cat f' /dev/null > /dev/null` and a detached tmux session of 120x40;
// - keystroke to echo: one byte written to `cat` in a streamed session until its "terminal-data"
//   arrives, against the same round trip through `script -qfc cat /dev/null`.
// The core's start is outside the timed part; "peak_rss_kB" is the core's (or script's) high-water
// mark.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "driver.hpp"
#include "tarn/process/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::json::Array;
using tarn::json::Object;
using tarn::json::Value;
namespace fs = std::filesystem;

extern "C" char** environ;

struct Run {
  double seconds = -1;
  long peak_rss_kb = 0;
};

// `script -qfc <inner> /dev/null > /dev/null`, timed, with its own high-water mark from wait4.
Run run_script(const std::string& inner) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string a0 = "script", a1 = "-qfc", a3 = "/dev/null", a2 = inner;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "script", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return {};
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run r;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peak_rss_kb = usage.ru_maxrss;
  return r;
}

// VmHWM of a running process, in kB.
long peak_rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmHWM:"))
      return std::stol(line.substr(6));
  return 0;
}

fs::path big_path() {
  return fs::temp_directory_path() / ("tarn-term-bench-" + std::to_string(::getpid()));
}

const fs::path& big_file() {
  static const fs::path path = [] {
    fs::path p = big_path();
    std::ofstream f(p, std::ios::binary);
    const std::string line = "a line of ordinary terminal output, 64 bytes long..........xyz\n";
    for (std::size_t n = 0; n < 100000000; n += line.size())
      f << line;
    return p;
  }();
  return path;
}

void BM_PolledYes200MB(benchmark::State& state) {
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tarn::test::Driver d;
    state.ResumeTiming();
    d.call("term_spawn", Value(Object{{"shell", "bash"}}));
    d.call("term_write",
           Value(Object{{"handle", 1}, {"data", "stty -echo; yes | head -c 200000000; exit\n"}}));
    for (;;) {
      auto r = d.call("term_read", Value(Object{{"handle", 1}, {"maxLines", 0}}));
      if (!r || !(*r)["is_alive"].get<bool>())
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    state.PauseTiming();
    peak = std::max(peak, peak_rss_kb(d.pid()));
    d.call("term_kill", Value(Object{{"handle", 1}}));
    d.close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 200000000LL);
  state.counters["peak_rss_kB"] = static_cast<double>(peak);
}

// Times every iteration of `script -qfc <inner>` and reports its high-water mark.
void script_peer(benchmark::State& state, const std::string& inner, long long bytes) {
  long peak = 0;
  for (auto _ : state) {
    const Run r = run_script(inner);
    if (r.seconds < 0) {
      state.SkipWithError("script failed");
      return;
    }
    state.SetIterationTime(r.seconds);
    peak = std::max(peak, r.peak_rss_kb);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["peak_rss_kB"] = static_cast<double>(peak);
}

void BM_ScriptYes200MB(benchmark::State& state) {
  script_peer(state, "yes | head -c 200000000", 200000000LL);
}

void BM_StreamedCat100MB(benchmark::State& state) {
  const std::string file = big_file().string();
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tarn::test::Driver d;
    state.ResumeTiming();
    d.call("terminal_spawn",
           Value(Object{{"shell", "/bin/sh"}, {"args", Array{"-c", "cat '" + file + "'"}}}));
    if (!d.wait_event("terminal-exit", std::chrono::seconds(600)))
      state.SkipWithError("no terminal-exit");
    state.PauseTiming();
    peak = std::max(peak, peak_rss_kb(d.pid()));
    d.close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 100000000LL);
  state.counters["peak_rss_kB"] = static_cast<double>(peak);
}

void BM_ScriptCat100MB(benchmark::State& state) {
  script_peer(state, "cat '" + big_file().string() + "'", 100000000LL);
}

void BM_TmuxCat100MB(benchmark::State& state) {
  const std::string file = big_file().string();
  const std::string socket = "tarn-bench-" + std::to_string(::getpid());
  for (auto _ : state) {
    const auto t0 = Clock::now();
    tarn::process::run({.program = "tmux",
                        .args = {"-L", socket, "new-session", "-d", "-x", "120", "-y", "40",
                                 "cat '" + file + "'; tmux -L " + socket + " wait -S done"}});
    tarn::process::run({.program = "tmux", .args = {"-L", socket, "wait", "done"}});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    tarn::process::run({.program = "tmux", .args = {"-L", socket, "kill-server"}});
  }
  state.SetBytesProcessed(state.iterations() * 100000000LL);
}

constexpr int kKeystrokes = 1000;

void report_latencies(benchmark::State& state, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// One byte to `cat` in a streamed session; the time until its echo arrives as "terminal-data".
void BM_StreamedKeystrokeEcho(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    tarn::test::Driver d;
    auto id =
        d.call("terminal_spawn", Value(Object{{"shell", "/bin/sh"}, {"args", Array{"-c", "cat"}}}));
    if (!id) {
      state.SkipWithError("terminal_spawn failed");
      return;
    }
    const Value write_args(Object{{"terminalId", *id}, {"data", "x"}});
    d.call("terminal_write", write_args); // the first echo also shows that cat is running
    d.wait_event("terminal-data");
    state.ResumeTiming();
    for (int i = 0; i < kKeystrokes; ++i) {
      const auto t0 = Clock::now();
      d.send("terminal_write", write_args);
      if (!d.wait_event("terminal-data")) {
        state.SkipWithError("no echo");
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.PauseTiming();
    d.close();
    state.ResumeTiming();
  }
  report_latencies(state, std::move(us));
}

// The same round trip through `script -qfc cat /dev/null`: a byte to its input, its echo read back.
void BM_ScriptKeystrokeEcho(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    auto child = tarn::process::Child::spawn({.program = "script",
                                              .args = {"-qfc", "cat", "/dev/null"},
                                              .stdin_mode = tarn::process::Stdio::pipe,
                                              .stderr_mode = tarn::process::Stdio::null});
    if (!child) {
      state.SkipWithError("script failed to start");
      return;
    }
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    char buf[4096];
    auto echo = [&] {
      if (::write(in.get(), "x", 1) != 1)
        return false;
      pollfd p{out.get(), POLLIN, 0};
      return ::poll(&p, 1, 10000) == 1 && ::read(out.get(), buf, sizeof buf) > 0;
    };
    echo(); // the first echo shows that cat is running
    state.ResumeTiming();
    for (int i = 0; i < kKeystrokes; ++i) {
      const auto t0 = Clock::now();
      if (!echo()) {
        state.SkipWithError("no echo");
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.PauseTiming();
    in.reset();
    child->kill_tree();
    child->wait();
    state.ResumeTiming();
  }
  report_latencies(state, std::move(us));
}

BENCHMARK(BM_PolledYes200MB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ScriptYes200MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_StreamedCat100MB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ScriptCat100MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_TmuxCat100MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_StreamedKeystrokeEcho)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScriptKeystrokeEcho)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove(big_path(), ec);
  return 0;
}
