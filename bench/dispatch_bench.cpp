// Dispatch round trips through the headless driver, and the cost of decoding three arguments.
#include <benchmark/benchmark.h>

#include "codecs/decode.hpp"
#include "driver.hpp"
#include "tarn/json/read.hpp"

namespace {

using tarn::test::Driver;

// Keeps `depth` calls in flight so the figure is throughput, not pipe latency alone.
void round_trips(benchmark::State& state, const char* cmd, const char* args_json) {
  Driver d;
  const auto args = *tarn::json::parse(args_json);
  if (!d.call(cmd, args)) {
    state.SkipWithError("command failed");
    return;
  }
  constexpr int kDepth = 32;
  for (auto _ : state) {
    std::uint64_t ids[kDepth];
    for (auto& id : ids)
      id = d.send(cmd, args);
    for (auto id : ids)
      benchmark::DoNotOptimize(d.wait_answer(id));
  }
  state.SetItemsProcessed(state.iterations() * kDepth);
}

void BM_SyncRoundTrip(benchmark::State& state) { round_trips(state, "uuid_v4", "{}"); }
BENCHMARK(BM_SyncRoundTrip)->Unit(benchmark::kMicrosecond);

// An asynchronous command that touches no files: the watch list query is synchronous, so take
// the profiles loader, which reads one (absent) file on the blocking pool.
void BM_AsyncRoundTrip(benchmark::State& state) { round_trips(state, "profiles_load", "{}"); }
BENCHMARK(BM_AsyncRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_DecodeThreeArguments(benchmark::State& state) {
  auto backend = tarn::desktop::make_headless_backend();
  tarn::app::App app(*backend);
  tarn::desktop::IncomingCall in;
  in.command = "term_resize";
  in.payload = *tarn::json::parse(R"({"handle":7,"cols":120,"rows":40,"other":"x"})");
  tarn::app::Call call(app, std::move(in));
  for (auto _ : state) {
    auto h = tarn::app::decode_arg_handle(call, "handle");
    auto c = tarn::app::decode_arg_u16(call, "cols");
    auto r = tarn::app::decode_arg_u16(call, "rows");
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeThreeArguments);

} // namespace

BENCHMARK_MAIN();
