// The extension host's start and the platform status through the headless driver.
//  - `extension_platform_bootstrap` with 0 and 100 packaged extensions, each iteration from no
//    host to the answer (the host is stopped outside the timing), against spawning
//    `node server.cjs` directly with the same init data until its port line.
//  - `extension_platform_status` over 500 extensions, against the discovery benchmark's Python
//    scan of the same folders inside one process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "driver.hpp"
#include "tarn/json/value.hpp"
#include "tarn/process/process.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::test::Driver;
using tarn::test::DriverOptions;
using tarn::test::TempDir;
using tarn::test::write_file;
using Clock = std::chrono::steady_clock;

std::string manifest(int i) {
  return R"({"name":"ext)" + std::to_string(i) + R"(","publisher":"bench","version":"1.)" +
         std::to_string(i) + R"(.0","main":"out/extension","activationEvents":["*"],)" +
         R"("contributes":{"commands":[{"command":"bench.cmd","title":"Bench command"}]}})";
}

// A home folder with `n` packaged extensions.
struct Tree {
  TempDir root;
  fs::path home = root / "home";
  explicit Tree(int n) {
    const fs::path user = home / ".tarn/extensions";
    fs::create_directories(user);
    for (int i = 0; i < n; ++i) {
      const fs::path dir = user / ("bench.ext" + std::to_string(i));
      write_file(dir / "package.json", manifest(i));
      write_file(dir / "out/extension.js", "exports.activate = () => {};\n");
    }
    write_file(root / "scan.py", R"(import json, os, sys, time
root, reps, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def scan():
    found = []
    for name in os.listdir(root):
        folder = os.path.join(root, name)
        if os.path.islink(folder) or not os.path.isdir(folder):
            continue
        with open(os.path.join(folder, "package.json"), encoding="utf-8") as f:
            m = json.load(f)
        entry = m.get("main") or m.get("browser")
        if entry and not (os.path.exists(os.path.join(folder, entry)) or
                          os.path.exists(os.path.join(folder, os.path.splitext(entry)[0] + ".js"))):
            continue
        found.append(m.get("publisher", "unknown") + "." + m["name"])
    found.sort()
    return found
start = time.perf_counter()
for _ in range(reps):
    assert len(scan()) == n
print((time.perf_counter() - start) / reps)
)");
  }
};

Tree& tree(int n) {
  static std::map<int, std::unique_ptr<Tree>> trees;
  auto& t = trees[n];
  if (!t)
    t = std::make_unique<Tree>(n);
  return *t;
}

Driver driver(int n) {
  DriverOptions o;
  o.home = tree(n).home;
  o.unset_env = {"TARN_NODE_BINARY"};
  return Driver(std::move(o));
}

// The first call waits for tarn's own start-up, which neither peer pays, and loads the thread pool
// the scan uses once per process; it is answered before the timing starts.
void warm_up(Driver& d) {
  (void)d.call("extension_platform_status");
}

fs::path host_script() {
  return tarn::test::tarn_executable().parent_path() / "resources/extension-host/server.cjs";
}

void BM_Bootstrap(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Driver d = driver(n);
  warm_up(d);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = d.call("extension_platform_bootstrap");
    const auto took = Clock::now() - start;
    if (!r || (*r)["extensions"].size() != static_cast<std::size_t>(n)) {
      state.SkipWithError(r ? "unexpected answer" : r.error().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    d.call("extension_platform_stop"); // untimed: the next iteration starts a new host
  }
}
// Ten starts each, three repetitions: a single start on a busy machine says little.
BENCHMARK(BM_Bootstrap)
    ->Arg(0)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(3);

// The peer: `node server.cjs` with the same init data and variables, until its port line.
void BM_NodeHostDirect(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path init = tree(n).root / "init.json";
  {
    Driver d = driver(n);
    auto r = d.call("extension_platform_init_data");
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    write_file(init, r->get<std::string>());
  }
  tarn::process::Command cmd;
  cmd.program = "node";
  cmd.args = {"--max-old-space-size=3072", host_script().string()};
  cmd.env = {{"TARN_INIT_DATA_FILE", init.string()},
             {"TARN_SESSION_ID", "00000000-0000-4000-8000-000000000000"},
             {"TARN_GLOBAL_STORAGE_DIR", (tree(n).root / "storage").string()},
             {"NODE_ENV", "production"}};
  cmd.stdin_mode = tarn::process::Stdio::pipe;
  cmd.stderr_mode = tarn::process::Stdio::null;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto child = tarn::process::Child::spawn(cmd);
    if (!child) {
      state.SkipWithError("spawn failed");
      return;
    }
    tarn::UniqueFd out = child->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n')
      line += c;
    const auto took = Clock::now() - start;
    (void)child->kill_tree();
    child->wait();
    if (line.find("\"port\"") == std::string::npos) {
      state.SkipWithError("no port line");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
BENCHMARK(BM_NodeHostDirect)
    ->Arg(0)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(3);

constexpr int kStatusExtensions = 500;

void BM_PlatformStatus(benchmark::State& state) {
  Driver d = driver(kStatusExtensions);
  warm_up(d);
  for (auto _ : state) {
    auto r = d.call("extension_platform_status");
    if (!r || (*r)["extensionCount"] != kStatusExtensions) {
      state.SkipWithError("unexpected answer");
      return;
    }
  }
}
BENCHMARK(BM_PlatformStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: the discovery benchmark's in-process Python scan of the same 500 folders (mean of ten
// scans per iteration; the interpreter's start-up is not counted).
void BM_PythonScan500(benchmark::State& state) {
  Tree& t = tree(kStatusExtensions);
  const std::string cmd = "python3 " + (t.root / "scan.py").string() + " " +
                          (t.home / ".tarn/extensions").string() + " 10 " +
                          std::to_string(kStatusExtensions);
  for (auto _ : state) {
    FILE* out = ::popen(cmd.c_str(), "r");
    double seconds = 0;
    const bool ok = out && std::fscanf(out, "%lf", &seconds) == 1;
    if (out)
      ::pclose(out);
    if (!ok) {
      state.SkipWithError("python scan failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_PythonScan500)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
