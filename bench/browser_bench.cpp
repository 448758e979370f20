// Browser tools against a real headless Chromium (through a --no-sandbox wrapper): Runtime.evaluate
// round trips, and browser_snapshot of a page of 5000 elements.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tarn/browser/tools.hpp"
#include "tarn/process/process.hpp"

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
  // chrome-remote-interface doing `expression` n times on the same page: microseconds per call.
  double reference_us(const std::string& expression, int n) {
    std::ifstream port_file(fs::path(*ctx.profile_dir()) / "DevToolsActivePort");
    std::string port;
    std::getline(port_file, port);
    std::ofstream(dir / "expr.js") << expression;
    // The build folder sits in the source tree (build/ or build-bench/).
    const fs::path root = fs::canonical("/proc/self/exe").parent_path().parent_path();
    const fs::path here = root / "bench";
    auto r = tarn::process::run(
        {.program = "node",
         .args = {(here / "browser_cri.cjs").string(),
                  (here / "../third_party/node_modules/chrome-remote-interface").string(), port,
                  std::to_string(n), (dir / "expr.js").string()}});
    if (!r || !r->status || !r->status->success()) {
      std::fprintf(stderr, "reference client failed: %s\n",
                   r ? r->stderr_bytes.c_str() : r.error().c_str());
      return 0;
    }
    return std::stod(r->stdout_bytes);
  }
  // The reference's time per call, next to ours in the report (ratio = reference / ours).
  void report(benchmark::State& state, const std::string& expression, int n) {
    state.counters["cri_us_per_call"] = reference_us(expression, n);
  }
  fs::path dir;
  tarn::browser::ToolContext ctx;
};

void BM_EvaluateRoundTrip(benchmark::State& state) {
  Browser b;
  if (!b.open("data:text/html,<title>bench</title>")) {
    state.SkipWithError("no browser");
    return;
  }
  for (auto _ : state) {
    auto v = b.ctx.browser->evaluate("1+1");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  b.report(state, "1+1", 500);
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
  b.report(state, std::string(tarn::browser::kSnapshotScript) + "(null)", 200);
}
BENCHMARK(BM_Snapshot5000Elements)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
