// Browser tools against a real headless Chromium (through a --no-sandbox wrapper): Runtime.evaluate
// round trips, and browser_snapshot of a page of 5000 elements, each next to
// chrome-remote-interface running the same expression on the same page of the same browser.
//
// The two clients take turns: every round runs a batch of ours, then a batch of the reference (the
// order swaps every round), so a load change on the machine hits both alike. The reference runs in
// its own session on the page, either bare (argument 0) or with Page, Runtime and Network enabled
// (argument 1), the domains our session keeps enabled. ratio = reference time / our time, summed
// over the rounds; ratio_median is the median of the rounds' ratios. The page warms up (script
// compilation, heap growth) in an untimed batch of each client before the rounds: whoever ran
// first on a cold page would otherwise pay for it alone.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "tarn/browser/tools.hpp"
#include "tarn/process/process.hpp"
#include "tarn/write_all.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::json::Value;
using Clock = std::chrono::steady_clock;

// chrome-remote-interface in a Node process, driven over its standard streams.
struct Reference {
  std::optional<tarn::process::Child> child;
  tarn::UniqueFd in, out;
  std::string pending;

  bool start(const fs::path& dir, const std::string& port, const std::string& expression,
             bool domains) {
    std::ofstream(dir / "expr.js") << expression;
    // The build folder sits in the source tree (build/ or build-bench/).
    const fs::path root = fs::canonical("/proc/self/exe").parent_path().parent_path();
    auto c = tarn::process::Child::spawn(
        {.program = "node",
         .args = {(root / "bench/browser_cri.cjs").string(),
                  (root / "third_party/node_modules/chrome-remote-interface").string(), port,
                  (dir / "expr.js").string(), domains ? "domains" : "bare"},
         .stdin_mode = tarn::process::Stdio::pipe,
         .stdout_mode = tarn::process::Stdio::pipe,
         .stderr_mode = tarn::process::Stdio::core_stderr});
    if (!c)
      return false;
    in = c->take_stdin();
    out = c->take_stdout();
    child.emplace(std::move(*c));
    return read_line() == "ready";
  }
  std::string read_line() {
    while (true) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      char buf[256];
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0)
        return {};
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Microseconds for n evaluations; 0 when the reference failed.
  double batch(int n) {
    if (!tarn::write_all(in.get(), std::to_string(n) + "\n"))
      return 0;
    const std::string line = read_line();
    return line.empty() ? 0 : std::stod(line);
  }
  ~Reference() {
    in = tarn::UniqueFd(); // end of input: the reference closes its client and exits
    if (child)
      (void)child->wait();
  }
};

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
  std::string port() {
    std::ifstream port_file(fs::path(*ctx.profile_dir()) / "DevToolsActivePort");
    std::string p;
    std::getline(port_file, p);
    return p;
  }
  fs::path dir;
  tarn::browser::ToolContext ctx;
};

// Rounds of `n` calls of ours (`ours`) and of the reference; ours is the benchmark's time.
void compare(benchmark::State& state, Browser& b, const std::string& expression, int n,
             const std::function<void()>& ours, const char* label) {
  Reference ref;
  if (!ref.start(b.dir, b.port(), expression, state.range(0) != 0)) {
    state.SkipWithError("reference client failed");
    return;
  }
  // An untimed batch of each first: the page's script compilation and heap growth go to neither.
  for (int i = 0; i < n; ++i)
    ours();
  ref.batch(n);
  double ours_us = 0, ref_us = 0;
  std::vector<double> ratios;
  bool ours_first = true;
  for (auto _ : state) {
    double mine = 0, theirs = 0;
    auto run_ours = [&] {
      const auto t0 = Clock::now();
      for (int i = 0; i < n; ++i)
        ours();
      mine = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    };
    if (ours_first)
      run_ours();
    theirs = ref.batch(n);
    if (!ours_first)
      run_ours();
    ours_first = !ours_first;
    if (theirs <= 0) {
      state.SkipWithError("reference client failed");
      return;
    }
    state.SetIterationTime(mine / 1e6 / n); // time per call
    ours_us += mine;
    ref_us += theirs;
    ratios.push_back(theirs / mine);
  }
  std::sort(ratios.begin(), ratios.end());
  const double calls = static_cast<double>(n) * static_cast<double>(ratios.size());
  state.counters["tarn_us_per_call"] = ours_us / calls;
  state.counters["cri_us_per_call"] = ref_us / calls;
  state.counters["ratio"] = ref_us / ours_us;
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::fprintf(stderr,
               "%s (reference %s): tarn %.1f us/call, chrome-remote-interface %.1f us/call, "
               "ratio %.2fx (median of rounds %.2fx), load average %.2f\n",
               label, state.range(0) ? "with Page/Runtime/Network enabled" : "bare",
               ours_us / calls, ref_us / calls, ref_us / ours_us, ratios[ratios.size() / 2],
               load[0]);
}

void BM_EvaluateRoundTrip(benchmark::State& state) {
  Browser b;
  if (!b.open("data:text/html,<title>bench</title>")) {
    state.SkipWithError("no browser");
    return;
  }
  compare(
      state, b, "1+1", 100,
      [&] {
        auto v = b.ctx.browser->evaluate("1+1");
        benchmark::DoNotOptimize(v);
      },
      "Runtime.evaluate round trip");
}
BENCHMARK(BM_EvaluateRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(30)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

void BM_Snapshot5000Elements(benchmark::State& state) {
  Browser b;
  if (!b.open("data:text/html,<body><script>for(let i=0;i<5000;i++){const d=document."
              "createElement(i%2?'button':'div');d.textContent='item '+i;document.body."
              "appendChild(d)}</script>")) {
    state.SkipWithError("no browser");
    return;
  }
  compare(
      state, b, std::string(tarn::browser::kSnapshotScript) + "(null)", 10,
      [&] {
        auto r = tarn::browser::run_browser_tool(b.ctx, "browser_snapshot", Value::object());
        benchmark::DoNotOptimize(r);
      },
      "browser_snapshot, 5000 elements");
}
BENCHMARK(BM_Snapshot5000Elements)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
