// Extension calls through the component layer against raw V8 calls of the same core function in
// the same run (goal: at most 2x), and compile + instantiate of the stub extension.
#include <benchmark/benchmark.h>

#include "guest_build.hpp"
#include "tarn/wasm/typed_calls.hpp"

namespace {

using namespace tarn::wasm;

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
)c";

struct Fixture {
  std::shared_ptr<const CompiledComponent> compiled;
  std::unique_ptr<ComponentStore> store;
  std::optional<ExtensionApi> api;
  Fixture() {
    compiled = *load_component_bytes(testing::build_component(kGuest), "bench.wasm");
    store = std::move(*ComponentStore::create());
    api.emplace(*ExtensionApi::instantiate(*store, *compiled, extension_linker()));
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }
  std::size_t index(std::string_view name) {
    for (std::size_t i = 0; i < ExtensionApi::kFunctionCount; ++i)
      if (ExtensionApi::function_name(i) == name)
        return i;
    return 0;
  }
};

void BM_GetNameComponent(benchmark::State& state) {
  auto& f = Fixture::get();
  auto i = f.index("get-name");
  for (auto _ : state)
    benchmark::DoNotOptimize(f.api->call(*f.store, i, {}));
}
BENCHMARK(BM_GetNameComponent);

void BM_GetNameRawV8(benchmark::State& state) {
  auto& f = Fixture::get();
  auto core = f.api->function(f.index("get-name")).core;
  for (auto _ : state)
    benchmark::DoNotOptimize(f.store->core->call(core, {}, CoreStore::call_limit()));
}
BENCHMARK(BM_GetNameRawV8);

void BM_Hover1KiBComponent(benchmark::State& state) {
  auto& f = Fixture::get();
  TextDocument doc{"file:///tmp/a.rs", "rust", 1};
  for (auto _ : state)
    benchmark::DoNotOptimize(extension_api::call_provide_hover(*f.store, *f.api, doc, {1, 2}));
}
BENCHMARK(BM_Hover1KiBComponent);

void BM_Hover1KiBRawV8(benchmark::State& state) {
  auto& f = Fixture::get();
  auto core = f.api->function(f.index("provide-hover")).core;
  std::vector<CoreVal> args(7, std::int32_t{0});
  for (auto _ : state)
    benchmark::DoNotOptimize(f.store->core->call(core, args, CoreStore::call_limit()));
}
BENCHMARK(BM_Hover1KiBRawV8);

void BM_CompileInstantiateStub(benchmark::State& state) {
  auto bytes = testing::build_component("");
  for (auto _ : state) {
    auto c = load_component_bytes(bytes, "stub.wasm");
    auto store = std::move(*ComponentStore::create());
    benchmark::DoNotOptimize(ExtensionApi::instantiate(*store, **c, extension_linker()));
  }
}
BENCHMARK(BM_CompileInstantiateStub)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
