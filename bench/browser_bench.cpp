// Browser tools against a real headless Chromium (through a --no-sandbox wrapper): Runtime.evaluate
// round trips, and browser_snapshot of a page of 5000 elements.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tarn/browser/tools.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::json::Value;

struct Browser {
  Browser() {
    std::string t = (fs::temp_directory_path() / "tarn-browser-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    std::ofstream(dir / "chromium") << "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox \"$@\"\n";
    fs::permissions(dir / "chromium", fs::perms::owner_all);
    ctx.browser_executable = (dir / "chromium").string();
  }
  ~Browser() {
    ctx.browser.reset();
    fs::remove_all(dir);
  }
  bool open(const std::string& url) {
    return tarn::browser::run_browser_tool(ctx, "browser_open", Value{{"url", url}}).has_value();
  }
  fs::path dir;
  tarn::browser::ToolContext ctx;
};

void BM_EvaluateRoundTrip(benchmark::State& state) {
  Browser b;
  if (!b.open("about:blank")) {
    state.SkipWithError("no browser");
    return;
  }
  for (auto _ : state) {
    auto v = b.ctx.browser->evaluate("1+1");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Snapshot5000Elements(benchmark::State& state) {
  Browser b;
  if (!b.open("data:text/html,<body><script>for(let i=0;i<5000;i++){const d=document."
              "createElement(i%2?'button':'div');d.textContent='item '+i;document.body."
              "appendChild(d)}</script>")) {
    state.SkipWithError("no browser");
    return;
  }
  for (auto _ : state) {
    auto r = tarn::browser::run_browser_tool(b.ctx, "browser_snapshot", Value::object());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Snapshot5000Elements)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
