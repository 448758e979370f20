// exec: 1000 sequential runs of `true` through the headless driver, and one run printing 100 MB of
// text lines through the process layer that exec uses; each against Python's subprocess.run doing
// the same in the same run.
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "driver.hpp"
#include "tarn/process/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kLines = "yes 'a line of ordinary text' | head -c 100000000";

// Wall time of a whole interpreter run, start-up included; the clock stops before the result is
// examined.
double python_seconds(const std::string& code) {
  tarn::process::Command c{.program = "python3", .args = {"-c", code}};
  const auto t0 = Clock::now();
  auto r = tarn::process::run(c);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r || !r->status || !r->status->success())
    return -1;
  return s;
}

void BM_ExecTrue1000(benchmark::State& state) {
  tarn::test::Driver d;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      // Each call waits for its answer before the next is sent, so the 1000 runs never overlap.
      auto r = d.call("exec", tarn::json::Value(tarn::json::Object{{"command", "true"},
                                                                   {"args", tarn::json::Array{}}}));
      if (!r)
        state.SkipWithError(r.error().c_str());
    }
  }
}

void BM_PythonTrue1000(benchmark::State& state) {
  for (auto _ : state) {
    // The loop runs inside one interpreter, so its start-up is spread over the 1000 runs.
    const double s = python_seconds("import subprocess\n"
                                    "for _ in range(1000): subprocess.run(['true'], "
                                    "capture_output=True, stdin=subprocess.DEVNULL)");
    state.SetIterationTime(s);
  }
}

void BM_ExecLines100MB(benchmark::State& state) {
  for (auto _ : state) {
    // This calls the process layer directly, with no driver or command reply in between, so the
    // figure is that of collecting the output.
    auto r = tarn::process::run({.program = "sh", .args = {"-c", kLines}},
                                {.timeout = std::chrono::seconds(300), .kill_tree = false});
    if (!r || r->stdout_bytes.size() != 100000000)
      state.SkipWithError("short output");
  }
  state.SetBytesProcessed(state.iterations() * 100000000LL);
}

void BM_PythonLines100MB(benchmark::State& state) {
  for (auto _ : state) {
    // kLines is pasted between double quotes in the Python source, so it must contain neither a
    // double quote nor a backslash. The assert turns a short output into a failing exit status.
    const double s = python_seconds(std::string("import subprocess\n"
                                                "r = subprocess.run(['sh', '-c', \"") +
                                    kLines +
                                    "\"], capture_output=True, stdin=subprocess.DEVNULL)\n"
                                    "assert len(r.stdout) == 100000000\n");
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(state.iterations() * 100000000LL);
}

BENCHMARK(BM_ExecTrue1000)->Unit(benchmark::kMillisecond)->Iterations(3);
// Manual time makes the library use the seconds passed to SetIterationTime.
BENCHMARK(BM_PythonTrue1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_ExecLines100MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PythonLines100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
