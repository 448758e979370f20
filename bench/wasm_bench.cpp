// Extension calls through the component layer against raw V8 calls of the same core function in
// the same run (goal: at most 2x): get-name, provide-hover with a 1 KiB answer, and a host-import
// round trip. Compile + instantiate of the stub extension and of a 5 MB one against jco transpile
// + instantiate of the same files on Node in the same run (goal: at most 1x).
// The ratios are printed as counters of the component benchmarks ("x_raw", "x_jco").
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "guest_build.hpp"
#include "peer_shell.hpp"
#include "tarn/wasm/typed_calls.hpp"

namespace {

using namespace tarn::wasm;
namespace fs = std::filesystem;

// Measures what the component layer adds to extension calls, and how fast components load compared
// with a Node-based peer. Each baseline stores its mean seconds under a key in a shared map, and
// the matching component benchmark divides its own mean by that entry, so a baseline has to be
// registered, and so run, before its partner. The call benchmarks share one Fixture holding an
// instantiated guest and a raw core module. The load benchmarks share a Files object that writes
// two generated components to a temporary directory.
constexpr const char* kHostApi = "tarn:extension/host-api@0.1.0";

// Results are returned as addresses of static storage, so they outlive the call. The hover record
// is laid out by hand: byte 0 is 1, offset 4 holds the address of the contents array, offset 8 its
// length of 1, and byte 12 is 0. The 1024 letters are refilled on each call, a cost the raw and
// the component benchmark both pay, so their ratio still shows the layer's share.
constexpr const char* kGuest = R"c(
typedef struct { const char* p; int n; } str;
static char text[1024];
static str contents[1];
static _Alignas(4) unsigned char hover[32];
void* tx_get_name(void) { static str r = {"tarn", 4}; return &r; }
void* tx_provide_hover(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {
  (void)a0; (void)a1; (void)a2; (void)a3; (void)a4; (void)a5; (void)a6;
  for (int i = 0; i < 1024; ++i) text[i] = (char)('a' + i % 26);
  contents[0].p = text; contents[0].n = 1024;
  hover[0] = 1; *(int*)(hover + 4) = (int)contents; *(int*)(hover + 8) = 1; hover[12] = 0;
  return hover;
}
__attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name("log-info")))
void host_log_info(const char*, int);
void tx_deactivate(void) { host_log_info("round trip", 10); }
)c";

// The same deactivate as a plain core module: its import served by a raw host function.
constexpr const char* kRawRoundTrip = R"c(
__attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name("log-info")))
void host_log_info(const char*, int);
__attribute__((export_name("deactivate"))) void tx_deactivate(void) { host_log_info("round trip", 10); }
)c";

// An unknown name gives 0, the same as a match on the first entry, so callers must pass an exact
// function name. The benchmarks look the index up before their timed loop.
std::size_t index_of(std::string_view name) {
  for (std::size_t i = 0; i < ExtensionApi::kFunctionCount; ++i)
    if (ExtensionApi::function_name(i) == name)
      return i;
  return 0;
}

// The host functions the benchmark guests import: log-info keeps a count.
std::uint64_t logged = 0;
// The function type declares one string parameter and sets no result, which is why the callback
// answers with an empty Value.
Linker bench_linker() {
  auto linker = extension_linker();
  FuncType type;
  type.params = {{"p0", prim(TypeKind::string)}};
  std::map<std::string, HostFunction, std::less<>> funcs;
  funcs["log-info"] = HostFunction{
      type, [](ComponentStore&, std::vector<Value>&) -> std::expected<Value, WasmError> {
        // The raw module's host function raises the same counter. BM_HostImportRoundTripComponent
        // compares it around a single call to prove that the import was reached.
        ++logged;
        return Value{};
      }};
  (void)linker.define_instance(kHostApi, std::move(funcs));
  return linker;
}

// Member order matters: destruction runs in reverse, so the api goes before its store, and the
// store before the compiled component and the linker. The raw handle is only used with the raw
// store.
struct Fixture {
  Linker linker = bench_linker(); // the lowered host functions refer to its definitions
  std::shared_ptr<const CompiledComponent> compiled;
  std::unique_ptr<ComponentStore> store;
  std::optional<ExtensionApi> api;
  std::unique_ptr<CoreStore> raw;
  Handle raw_deactivate{};
  Fixture() {
    compiled = *load_component_bytes(testing::build_component(kGuest), "bench.wasm");
    store = std::move(*ComponentStore::create());
    auto extension = ExtensionApi::instantiate(*store, *compiled, linker);
    if (!extension) {
      std::fprintf(stderr, "bench guest: %s\n", extension.error().message().c_str());
      std::abort();
    }
    api.emplace(std::move(*extension));

    raw = std::move(*CoreStore::create());
    auto module = *raw->compile(testing::build_core_module(kRawRoundTrip));
    // Takes the string as its two core values, pointer and length, and never reads guest memory,
    // so the raw baseline contains no string decoding.
    auto log =
        raw->host_function({{CoreType::i32, CoreType::i32}, {}, [](std::span<const CoreVal>) {
                              ++logged;
                              // A default-constructed expected holds a value, here an empty
                              // vector: success with no results.
                              return std::expected<std::vector<CoreVal>, WasmError>{};
                            }});
    // The import is resolved in two steps, first the module name kHostApi and then the field
    // "log-info", so the function is wrapped in an object under that name.
    auto host = *raw->make_object({{"log-info", log}});
    auto instance = *raw->instantiate(module, {{kHostApi, host}}, CoreStore::long_limits());
    raw_deactivate = *raw->get(instance, "deactivate");
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }
};

// Mean times of the raw calls, for the ratios of the component calls run after them.
std::map<std::string, double>& means() {
  static std::map<std::string, double> m;
  return m;
}
// The library may run a benchmark several times while it settles the iteration count; each run
// overwrites the entry, so the last one is what ratio reads.
void record(benchmark::State& state, const std::string& key, double seconds) {
  means()[key] = seconds;
  state.counters["us"] = seconds * 1e6;
}
// Without a stored baseline, for instance when a filter left it out, or with one of 0, the ratio
// counter is omitted and only the time is reported. A call of 3 us against a baseline of 2 us
// gives 1.5.
void ratio(benchmark::State& state, const std::string& key, const char* counter, double seconds) {
  state.counters["us"] = seconds * 1e6;
  if (auto it = means().find(key); it != means().end() && it->second > 0)
    state.counters[counter] = seconds / it->second;
}

// Seconds per call of `body` over the benchmark's own loop (its last, measured, run).
template <class F> double timed(benchmark::State& state, F body) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  for (auto _ : state)
    body();
  auto seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Zero iterations give 0 instead of a division by zero.
  return state.iterations() ? seconds / static_cast<double>(state.iterations()) : 0;
}

void BM_GetNameRawV8(benchmark::State& state) {
  auto& f = Fixture::get();
  // This is the core function behind the component's own export, so both benchmarks run the same
  // guest code in the same store; here the returned address is left undecoded.
  auto core = f.api->function(index_of("get-name")).core;
  record(state, "get-name", timed(state, [&] {
           benchmark::DoNotOptimize(f.store->core->call(core, {}, f.store->core->limits()));
         }));
}
BENCHMARK(BM_GetNameRawV8);

void BM_GetNameComponent(benchmark::State& state) {
  auto& f = Fixture::get();
  auto i = index_of("get-name");
  // One checked call before the loop shows that the guest answers correctly, so the timed calls
  // need no check of their own.
  if (auto r = f.api->call(*f.store, i, {}); !r || (*r)->s != "tarn") {
    state.SkipWithError(r ? "unexpected name" : r.error().message().c_str());
    return;
  }
  ratio(state, "get-name", "x_raw",
        timed(state, [&] { benchmark::DoNotOptimize(f.api->call(*f.store, i, {})); }));
}
BENCHMARK(BM_GetNameComponent);

void BM_Hover1KiBRawV8(benchmark::State& state) {
  auto& f = Fixture::get();
  auto core = f.api->function(index_of("provide-hover")).core;
  // Seven zeros match the seven int parameters of tx_provide_hover, which ignores them all.
  std::vector<CoreVal> args(7, std::int32_t{0});
  record(state, "hover", timed(state, [&] {
           benchmark::DoNotOptimize(f.store->core->call(core, args, f.store->core->limits()));
         }));
}
BENCHMARK(BM_Hover1KiBRawV8);

void BM_Hover1KiBComponent(benchmark::State& state) {
  auto& f = Fixture::get();
  // Unlike the raw call's zeros, real strings are passed here, so lowering them into guest memory
  // is part of the measured time, as is lifting the 1 KiB answer.
  TextDocument doc{"file:///tmp/a.rs", "rust", 1};
  ratio(
      state, "hover", "x_raw", timed(state, [&] {
        benchmark::DoNotOptimize(extension_api::call_provide_hover(*f.store, *f.api, doc, {1, 2}));
      }));
}
BENCHMARK(BM_Hover1KiBComponent);

void BM_HostImportRoundTripRawV8(benchmark::State& state) {
  auto& f = Fixture::get();
  record(state, "import", timed(state, [&] {
           benchmark::DoNotOptimize(f.raw->call(f.raw_deactivate, {}, f.raw->limits()));
         }));
}
BENCHMARK(BM_HostImportRoundTripRawV8);

void BM_HostImportRoundTripComponent(benchmark::State& state) {
  auto& f = Fixture::get();
  auto i = index_of("deactivate");
  auto before = logged;
  if (auto r = f.api->call(*f.store, i, {}); !r || logged != before + 1) {
    state.SkipWithError(r ? "the host function was not reached" : r.error().message().c_str());
    return;
  }
  ratio(state, "import", "x_raw",
        timed(state, [&] { benchmark::DoNotOptimize(f.api->call(*f.store, i, {})); }));
}
BENCHMARK(BM_HostImportRoundTripComponent);

// A component of about 5 MB: a 3.5 MB data segment and 16,000 small functions reached through a
// table, so both code and data weigh in.
std::string large_guest() {
  std::ostringstream c;
  c << "typedef struct { const char* p; int n; } str;\nstatic const char big[] =\n";
  // A fixed seed makes the generated text the same on every run. The unsigned arithmetic wraps at
  // 32 bits, and the letter is taken from the upper half because the low bits of such a generator
  // repeat quickly.
  std::uint32_t x = 12345;
  // 3500 * 1024 / 128 is 28,000 lines of 128 letters, 3,584,000 bytes in all; the C compiler joins
  // the adjacent literals into one array.
  for (int line = 0; line < 3500 * 1024 / 128; ++line) {
    c << '"';
    for (int k = 0; k < 128; ++k) {
      x = x * 1103515245u + 12345u;
      c << static_cast<char>('a' + (x >> 16) % 26);
    }
    c << "\"\n";
  }
  c << ";\n";
  constexpr int kFunctions = 16000;
  // The constants depend on k, so no two bodies are alike: f0 multiplies by 3 and shifts by 1, f14
  // multiplies by 31 and shifts by 2. The loop runs at most 7 times, and the mask caps the index
  // at 2,097,151, inside the text array.
  for (int k = 0; k < kFunctions; ++k)
    c << "static int f" << k << "(int x) { for (int i = 0; i < (x & 7); ++i) { x = x * "
      << 2 * k + 3 << " + (x >> " << k % 13 + 1 << "); x ^= big[(x >> 3) & 0x1fffff]; } return x ^ "
      << k * 7919 << "; }\n";
  c << "static int (*const table[])(int) = {";
  for (int k = 0; k < kFunctions; ++k)
    c << (k ? "," : "") << 'f' << k;
  // The sum passes through every table entry and selects the start of the returned name, so the
  // functions stay reachable and their results are used.
  c << "};\n"
       "void* tx_get_name(void) {\n"
       "  static str r; int s = 0;\n"
       "  for (unsigned i = 0; i < sizeof table / sizeof table[0]; ++i) s += table[i](s + "
       "(int)i);\n"
       "  r.p = big + (s & 1023); r.n = 4; return &r;\n"
       "}\n";
  return c.str();
}

// The process id in the directory name keeps simultaneous runs apart. The static instance deletes
// the directory at normal exit.
struct Files {
  fs::path dir, stub, large;
  Files() {
    dir = fs::temp_directory_path() / ("tarn-wasm-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto write = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
      testing::write_bytes(dir / name, bytes);
      return dir / name;
    };
    stub = write("stub.wasm", testing::build_component(""));
    large = write("large.wasm", testing::build_component(large_guest()));
  }
  ~Files() { fs::remove_all(dir); }
  static Files& get() {
    static Files f;
    return f;
  }
};

// Read, decode, compile and instantiate (a fresh store each time, as an extension load does).
void compile_instantiate(benchmark::State& state, const fs::path& file, const std::string& key) {
  state.SetLabel(std::to_string(fs::file_size(file) / 1024) + " KiB");
  // The store, component and api are locals of the body, so their destruction is timed as well, in
  // the reverse of this order.
  auto seconds = timed(state, [&] {
    auto store = std::move(*ComponentStore::create());
    auto c = load_component_file(file, store.get());
    auto api = ExtensionApi::instantiate(*store, **c, extension_linker());
    if (!api)
      state.SkipWithError(api.error().message().c_str());
  });
  ratio(state, key, "x_jco", seconds);
}

// Node runs jco transpile once to warm up, then times transpile + instantiate of a fresh copy;
// the time is the one the script measured (Node's start excluded).
void jco_peer(benchmark::State& state, const fs::path& file, const std::string& key) {
  using tarn::bench::shell_quote;
  const fs::path source = TARN_SOURCE_DIR;
  state.SetLabel(std::to_string(fs::file_size(file) / 1024) + " KiB");
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    auto work = Files::get().dir / ("jco-" + std::to_string(runs));
    // Only the last output line is kept. On success that is the time in milliseconds; on failure
    // it is normally error text, which stod rejects and the skip message then quotes.
    auto out = tarn::bench::shell("node " + shell_quote(source / "bench/wasm_jco_instantiate.mjs") +
                                  " " + shell_quote(source / "third_party/node_modules") + " " +
                                  shell_quote(file) + " " + shell_quote(work) + " 2>&1 | tail -1");
    double ms = 0;
    try {
      ms = std::stod(out);
    } catch (...) {
      state.SkipWithError(("node peer failed: " + out).c_str());
      // Leaving here skips record, so a failed peer adds no mean for the later ratio.
      return;
    }
    // The script reports milliseconds and the library expects seconds: 250 becomes 0.25.
    state.SetIterationTime(ms / 1000.0);
    total += ms / 1000.0;
    ++runs;
    fs::remove_all(work);
  }
  record(state, key, runs ? total / runs : 0);
}

void BM_JcoTranspileInstantiateStub(benchmark::State& state) {
  jco_peer(state, Files::get().stub, "stub");
}
// The fixed count limits this to five Node processes; their start-up is not in the manual time, so
// the library could not take it into account when choosing a count.
BENCHMARK(BM_JcoTranspileInstantiateStub)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

void BM_CompileInstantiateStub(benchmark::State& state) {
  compile_instantiate(state, Files::get().stub, "stub");
}
BENCHMARK(BM_CompileInstantiateStub)->Unit(benchmark::kMillisecond);

void BM_JcoTranspileInstantiate5MB(benchmark::State& state) {
  jco_peer(state, Files::get().large, "large");
}
BENCHMARK(BM_JcoTranspileInstantiate5MB)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

void BM_CompileInstantiate5MB(benchmark::State& state) {
  compile_instantiate(state, Files::get().large, "large");
}
// Registered after its peer, whose "large" entry it divides by.
BENCHMARK(BM_CompileInstantiate5MB)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
