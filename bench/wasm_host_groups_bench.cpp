// Host functions from a guest loop: 1,000,000 extension-storage-set/get pairs (64-byte keys,
// 1 KiB values) and publish-diagnostics of 10,000 diagnostics, through the runtime, against the
// same guest under jco transpile on Node in the same run (goal: at most 1.0x).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "guest_build.hpp"
#include "tarn/extension_wasm/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::extension_wasm::WasmExtensionRuntime;

// Counts are kept as text because they are passed to the guest as arguments and compared with the
// text it answers.
constexpr const char* kPairs = "1000000";
// Also the length of the guest's static diagnostics array, so the two have to change together.
constexpr const char* kDiagnostics = "10000";
// Used as the iteration count here and handed to the Node script, so both sides publish equally
// often.
constexpr int kPublishRounds = 20;

// One runtime with one loaded extension serves both runtime benchmarks, and the Node peer reads
// the same wasm file. It is built on the first get(), before a timed loop begins in the runtime
// benchmarks.
struct Setup {
  fs::path dir, wasm;
  std::shared_ptr<WasmExtensionRuntime> rt;
  std::size_t execute = 0;
  Setup() {
    dir = fs::temp_directory_path() / ("tarn-wasm-host-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto bytes = tarn::wasm::testing::build_component(tarn::wasm::testing::read_text(
        fs::path(TARN_SOURCE_DIR) / "bench/wasm_host_groups_guest.c"));
    wasm = dir / "bench.wasm";
    tarn::wasm::testing::write_bytes(wasm, bytes);
    rt = *WasmExtensionRuntime::create();
    // There is no benchmark state here to mark as skipped, so a load failure leaves as an
    // exception.
    if (auto e = rt->load_extension(tarn::extension_wasm::command_record("bench", wasm.string())))
      throw std::runtime_error(*e);
    // Looked up once and kept, so the measured calls don't repeat the search by name.
    while (tarn::wasm::ExtensionApi::function_name(execute) != "execute-command")
      ++execute;
  }
  ~Setup() { fs::remove_all(dir); }
  static Setup& get() {
    static Setup s;
    return s;
  }
  // Returns the guest's text. A failed call gives "trap: " and the message, which can't equal a
  // count, so the callers' comparison catches it and shows it.
  std::string run(const char* op, const char* n) {
    std::string out;
    rt->with_extension("bench", [&](tarn::extension_wasm::LoadedWasmExtension& ext) {
      auto r = ext.api.call(*ext.store, execute,
                            {tarn::wasm::make_string(op), tarn::wasm::make_string(n)});
      out = r ? (*r)->items.at(0).s : "trap: " + r.error().message();
    });
    return out;
  }
  // The peer's (storage ms, publish ms), from one Node run.
  std::pair<double, double> peer() {
    // Kept across calls so that the two Node benchmarks share one run of the script. -1 means not
    // measured yet: if Node prints nothing, both values stay negative, the caller skips, and the
    // next call starts Node again.
    static std::pair<double, double> times{-1, -1};
    if (times.first >= 0)
      return times;
    auto modules = fs::path(TARN_SOURCE_DIR) / "third_party/node_modules";
    auto script = fs::path(TARN_SOURCE_DIR) / "bench/wasm_host_groups_jco.mjs";
    // The last line has to hold two numbers in milliseconds, storage first and publishing second.
    // Standard error is dropped so it can't mix with them.
    std::string cmd = "node " + script.string() + " " + modules.string() + " " + wasm.string() +
                      " " + (dir / "jco").string() + " " + kPairs + " " + kDiagnostics + " " +
                      std::to_string(kPublishRounds) + " 2>/dev/null | tail -1";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[128] = {};
    if (p && std::fgets(buf, sizeof buf, p))
      std::istringstream(buf) >> times.first >> times.second;
    if (p)
      ::pclose(p);
    return times;
  }
};

void BM_StoragePairs(benchmark::State& state) {
  auto& s = Setup::get();
  // The guest counts the gets that found a value, so an answer equal to kPairs also shows that no
  // stored value was missing.
  for (auto _ : state)
    if (auto r = s.run("storage", kPairs); r != kPairs) {
      state.SkipWithError(r.c_str());
      return;
    }
}
BENCHMARK(BM_StoragePairs)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_JcoStoragePairs(benchmark::State& state) {
  for (auto _ : state) {
    auto t = Setup::get().peer().first;
    if (t < 0) {
      state.SkipWithError("node peer failed");
      return;
    }
    // The script reports milliseconds, the library expects seconds. The time spent in peer()
    // itself, which may include the whole Node run, doesn't count under UseManualTime.
    state.SetIterationTime(t / 1000.0);
  }
}
BENCHMARK(BM_JcoStoragePairs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_PublishDiagnostics(benchmark::State& state) {
  auto& s = Setup::get();
  for (auto _ : state)
    if (auto r = s.run("diagnostics", kDiagnostics); r != kDiagnostics) {
      state.SkipWithError(r.c_str());
      return;
    }
}
// An iteration is one publish call with the full list, unlike the storage benchmark, where it is a
// million pairs.
BENCHMARK(BM_PublishDiagnostics)->Unit(benchmark::kMillisecond)->Iterations(kPublishRounds);

void BM_JcoPublishDiagnostics(benchmark::State& state) {
  for (auto _ : state) {
    auto t = Setup::get().peer().second;
    if (t < 0) {
      state.SkipWithError("node peer failed");
      return;
    }
    state.SetIterationTime(t / 1000.0);
  }
}
BENCHMARK(BM_JcoPublishDiagnostics)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
