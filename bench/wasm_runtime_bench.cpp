// Loading an extension (read, compile, instantiate, activate) through the runtime, for the stub
// component and for a componentize-js component, against jco transpile + instantiate + activate
// of the same files on Node in the same run (goal: at most 1.0x).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "guest_build.hpp"
#include "tarn/extension_wasm/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::extension_wasm::WasmExtensionRuntime;

// Built on the first get() and shared by the four benchmarks, so both sides of a comparison load
// the same bytes. The process id in the folder name keeps parallel runs apart, and the static's
// destructor removes the folder at normal exit.
struct Files {
  fs::path dir, stub, js;
  Files() {
    dir = fs::temp_directory_path() / ("tarn-wasm-runtime-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto write = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
      tarn::wasm::testing::write_bytes(dir / name, bytes);
      return dir / name;
    };
    stub = write("stub.wasm", tarn::wasm::testing::build_component(""));
    js = write("js.wasm", tarn::wasm::testing::build_js_component());
  }
  ~Files() { fs::remove_all(dir); }
  static Files& get() {
    static Files f;
    return f;
  }
};

// The runtime and the record are made once, outside the timed loop, so creating the runtime is not
// measured; every iteration loads the same record into that one runtime.
void load_activate(benchmark::State& state, const fs::path& file) {
  auto rt = WasmExtensionRuntime::create();
  if (!rt) {
    state.SkipWithError(rt.error().c_str());
    return;
  }
  auto record = tarn::extension_wasm::command_record("bench.ext", file.string());
  for (auto _ : state)
    if (auto e = (*rt)->load_extension(record)) {
      // load_extension answers an optional error: a value means failure, and the loop must be left
      // once the run is marked as skipped.
      state.SkipWithError(e->c_str());
      return;
    }
}

// One Node run per iteration; the time is the one the script measured (Node's start excluded).
void jco_peer(benchmark::State& state, const fs::path& file) {
  auto modules = fs::path(TARN_SOURCE_DIR) / "third_party/node_modules";
  auto script = fs::path(TARN_SOURCE_DIR) / "bench/wasm_runtime_jco.mjs";
  int run = 0;
  for (auto _ : state) {
    // A fresh folder per iteration (jco-0, jco-1, ...) keeps one iteration's output out of the
    // next.
    auto work = Files::get().dir / ("jco-" + std::to_string(run++));
    std::string cmd = "node " + script.string() + " " + modules.string() + " " + file.string() +
                      " " + work.string() + " 2>/dev/null | tail -1";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    // The pipe hides Node's exit status behind tail's, so a failed run is noticed by its empty
    // output, where fgets gives null.
    bool read = p && std::fgets(buf, sizeof buf, p);
    if (p)
      ::pclose(p);
    if (!read) {
      state.SkipWithError("node peer failed");
      return;
    }
    // The script prints milliseconds and the library takes seconds: 250 becomes 0.25.
    state.SetIterationTime(std::stod(buf) / 1000.0);
  }
}

void BM_LoadActivateStub(benchmark::State& state) {
  load_activate(state, Files::get().stub);
}
BENCHMARK(BM_LoadActivateStub)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_JcoTranspileInstantiateStub(benchmark::State& state) {
  jco_peer(state, Files::get().stub);
}
// Without UseManualTime the time set in jco_peer would be ignored and Node's start would count.
BENCHMARK(BM_JcoTranspileInstantiateStub)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

void BM_LoadActivateComponentizeJs(benchmark::State& state) {
  load_activate(state, Files::get().js);
}
BENCHMARK(BM_LoadActivateComponentizeJs)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_JcoTranspileInstantiateComponentizeJs(benchmark::State& state) {
  jco_peer(state, Files::get().js);
}
BENCHMARK(BM_JcoTranspileInstantiateComponentizeJs)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

} // namespace

BENCHMARK_MAIN();
