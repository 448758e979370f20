// Browser tools against a real headless Chromium (through a --no-sandbox wrapper), each next to a
// reference: Node driving a Chromium of its own over the same DevTools pipe with the same steps
// (bench/browser_pipe.cjs). Runtime.evaluate round trips and browser_snapshot of a page of 5000
// elements, on the same page in either browser; and the launch, from starting the browser to the
// first answer of its guarded page.
//
// The two clients take turns: every round runs a batch of ours, then a batch of the reference (the
// order swaps every round), so a load change on the machine hits both alike. The reference's page
// session is either bare (argument 0) or has Page, Runtime and Network enabled (argument 1), the
// domains our session keeps enabled. ratio = reference time / our time, summed over the rounds;
// ratio_median is the median of the rounds' ratios. The page warms up (script compilation, heap
// growth) in an untimed batch of each client before the rounds: whoever ran first on a cold page
// would otherwise pay for it alone.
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

// The reference in a Node process, driven over its standard streams.
struct Reference {
  std::optional<tarn::process::Child> child;
  tarn::UniqueFd in, out;
  std::string pending;

  bool start(std::vector<std::string> args) {
    // The build folder sits in the source tree (build/ or build-bench/).
    const fs::path root = fs::canonical("/proc/self/exe").parent_path().parent_path();
    args.insert(args.begin(), (root / "bench/browser_pipe.cjs").string());
    auto c = tarn::process::Child::spawn({.program = "node",
                                          .args = std::move(args),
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
  // Microseconds for n rounds of its work; 0 when the reference failed.
  double batch(int n) {
    if (!tarn::write_all(in.get(), std::to_string(n) + "\n"))
      return 0;
    const std::string line = read_line();
    return line.empty() ? 0 : std::stod(line);
  }
  ~Reference() {
    in = tarn::UniqueFd(); // end of input: the reference ends its browser and exits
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
    ctx.browser_executable = wrapper();
  }
  ~Browser() {
    ctx.browser.reset();
    fs::remove_all(dir);
  }
  std::string wrapper() const { return (dir / "chromium").string(); }
  bool open(const std::string& url) {
    return tarn::browser::run_browser_tool(ctx, "browser_open", Value{{"url", url}}).has_value();
  }
  fs::path dir;
  tarn::browser::ToolContext ctx;
};

// Rounds of `n` calls of ours (`ours`, which gives the microseconds of its timed part) and of the
// reference; ours is the benchmark's time.
void compare(benchmark::State& state, Reference& ref, int n, const std::function<double()>& ours,
             const char* label) {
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
      for (int i = 0; i < n; ++i)
        mine += ours();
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
  state.counters["ref_us_per_call"] = ref_us / calls;
  state.counters["ratio"] = ref_us / ours_us;
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::fprintf(stderr,
               "%s (reference %s): tarn %.1f us/call, reference %.1f us/call, "
               "ratio %.2fx (median of rounds %.2fx), load average %.2f\n",
               label, state.range(0) ? "with Page/Runtime/Network enabled" : "bare",
               ours_us / calls, ref_us / calls, ref_us / ours_us, ratios[ratios.size() / 2],
               load[0]);
}

// The reference on `url` in its own browser, evaluating `expression`.
bool start_eval_reference(Reference& ref, const Browser& b, const std::string& url,
                          const std::string& expression, bool domains) {
  std::ofstream(b.dir / "expr.js") << expression;
  return ref.start({b.wrapper(), b.dir.string(), "eval", url, (b.dir / "expr.js").string(),
                    domains ? "domains" : "bare"});
}

void BM_EvaluateRoundTrip(benchmark::State& state) {
  Browser b;
  const std::string url = "data:text/html,<title>bench</title>";
  Reference ref;
  if (!b.open(url) || !start_eval_reference(ref, b, url, "1+1", state.range(0) != 0)) {
    state.SkipWithError("no browser");
    return;
  }
  compare(
      state, ref, 100,
      [&] {
        const auto t0 = Clock::now();
        auto v = b.ctx.browser->evaluate("1+1");
        benchmark::DoNotOptimize(v);
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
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
  const std::string url = "data:text/html,<body><script>for(let i=0;i<5000;i++){const d=document."
                          "createElement(i%2?'button':'div');d.textContent='item '+i;document.body."
                          "appendChild(d)}</script>";
  Reference ref;
  if (!b.open(url) ||
      !start_eval_reference(ref, b, url, std::string(tarn::browser::kSnapshotScript) + "(null)",
                            state.range(0) != 0)) {
    state.SkipWithError("no browser");
    return;
  }
  compare(
      state, ref, 10,
      [&] {
        const auto t0 = Clock::now();
        auto r = tarn::browser::run_browser_tool(b.ctx, "browser_snapshot", Value::object());
        benchmark::DoNotOptimize(r);
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      },
      "browser_snapshot, 5000 elements");
}
BENCHMARK(BM_Snapshot5000Elements)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// From nothing to the first answer of a guarded page: a fresh tool context runs browser_snapshot
// on its new browser's blank page (find, launch, greeting, auto-attach, page, guard, domains,
// the snapshot's evaluation). The browser's end is outside the time.
void BM_LaunchToFirstAnswer(benchmark::State& state) {
  Browser b;
  Reference ref;
  std::ofstream(b.dir / "expr.js") << std::string(tarn::browser::kSnapshotScript) + "(null)";
  if (!ref.start({b.wrapper(), b.dir.string(), "launch", (b.dir / "expr.js").string()})) {
    state.SkipWithError("reference client failed");
    return;
  }
  compare(
      state, ref, 2,
      [&] {
        tarn::browser::ToolContext ctx;
        ctx.browser_executable = b.wrapper();
        const auto t0 = Clock::now();
        auto r = tarn::browser::run_browser_tool(ctx, "browser_snapshot", Value::object());
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (!r)
          state.SkipWithError(r.error().c_str());
        return us; // the browser's end, as the context goes, is not timed
      },
      "launch to first answer");
}
BENCHMARK(BM_LaunchToFirstAnswer)
    ->Arg(1)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
