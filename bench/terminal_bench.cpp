// Terminal sessions through the headless driver, each against a peer in the same run:
// - polled: `yes | head -c 200000000` in a term_* session polled every 16 ms, against
//   `script -qfc 'yes | head -c 200000000' /dev/null > /dev/null`;
// - streamed: `cat` of a 100 MB file in a terminal_* session read from the event stream, against
//   `script -qfc 'cat f' /dev/null > /dev/null` and a detached tmux session of 120x40.
#include <unistd.h>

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

double seconds_of(const tarn::process::Command& c) {
  const auto t0 = Clock::now();
  auto r = tarn::process::run(c);
  if (!r || !r->status || !r->status->success())
    return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

tarn::process::Command script_cmd(const std::string& inner) {
  return {.program = "script",
          .args = {"-qfc", inner, "/dev/null"},
          .stdout_mode = tarn::process::Stdio::null,
          .stderr_mode = tarn::process::Stdio::null};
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
  for (auto _ : state) {
    tarn::test::Driver d;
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
    d.call("term_kill", Value(Object{{"handle", 1}}));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 200000000LL);
}

void BM_ScriptYes200MB(benchmark::State& state) {
  for (auto _ : state)
    state.SetIterationTime(seconds_of(script_cmd("yes | head -c 200000000")));
  state.SetBytesProcessed(state.iterations() * 200000000LL);
}

void BM_StreamedCat100MB(benchmark::State& state) {
  const std::string file = big_file().string();
  for (auto _ : state) {
    tarn::test::Driver d;
    d.call("terminal_spawn",
           Value(Object{{"shell", "/bin/sh"}, {"args", Array{"-c", "cat '" + file + "'"}}}));
    if (!d.wait_event("terminal-exit", std::chrono::seconds(600)))
      state.SkipWithError("no terminal-exit");
  }
  state.SetBytesProcessed(state.iterations() * 100000000LL);
}

void BM_ScriptCat100MB(benchmark::State& state) {
  const std::string file = big_file().string();
  for (auto _ : state)
    state.SetIterationTime(seconds_of(script_cmd("cat '" + file + "'")));
  state.SetBytesProcessed(state.iterations() * 100000000LL);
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

BENCHMARK(BM_PolledYes200MB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ScriptYes200MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_StreamedCat100MB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ScriptCat100MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_TmuxCat100MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove(big_path(), ec);
  return 0;
}
