// Extension discovery over 500 extension folders (manifests of 5 to 20 KB, each with its entry
// file): `list_available_extensions` through the headless driver, against a Python script that
// reads, json.load()s and checks the entry of the same folders in one process. Then the scans of a
// folder holding hostile manifests (a 64 MB package.json, a 16 MB tarn.toml) beside 20 ordinary
// extensions: time and the core's peak resident memory per scan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "driver.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::test::Driver;
using tarn::test::DriverOptions;
using tarn::test::TempDir;
using tarn::test::write_file;

constexpr int kExtensions = 500;

// One manifest of `bytes` bytes or a little more: real keys plus a long contributes section.
std::string manifest(int i, std::size_t bytes) {
  std::string m = R"({"name":"ext)" + std::to_string(i) + R"(","publisher":"bench","version":"1.)" +
                  std::to_string(i) + R"(.0","main":"out/extension","activationEvents":["*"],)" +
                  R"("contributes":{"commands":[)";
  for (int c = 0; m.size() < bytes; ++c)
    m += (c ? "," : "") + std::string(R"({"command":"bench.cmd)") + std::to_string(c) +
         R"(","title":"Bench command number )" + std::to_string(c) + R"(","category":"Bench"})";
  return m + "]}}";
}

struct Tree {
  TempDir root;
  fs::path home = root / "home";
  Tree() {
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::size_t> size(5 * 1024, 20 * 1024);
    const fs::path user = home / ".tarn/extensions";
    for (int i = 0; i < kExtensions; ++i) {
      const fs::path dir = user / ("bench.ext" + std::to_string(i));
      write_file(dir / "package.json", manifest(i, size(rng)));
      write_file(dir / "out/extension.js", "exports.activate = () => {};\n");
    }
    // Prints the mean seconds of one in-process scan over `reps` scans.
    write_file(root / "scan.py", R"(import json, os, sys, time
root, reps = sys.argv[1], int(sys.argv[2])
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
    assert len(scan()) == 500
print((time.perf_counter() - start) / reps)
)");
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_ListAvailableExtensions(benchmark::State& state) {
  DriverOptions o;
  o.home = tree().home;
  o.env.emplace_back("TARN_RESOURCE_DIR", (tree().root / "no-resources").string());
  Driver d(std::move(o));
  for (auto _ : state) {
    auto list = d.call("list_available_extensions");
    if (!list || list->size() != kExtensions) {
      state.SkipWithError("unexpected answer");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kExtensions);
}
BENCHMARK(BM_ListAvailableExtensions)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: the same scan inside one Python process; each iteration reports the mean time of
// ten in-process scans, so the interpreter's start-up is not counted.
void BM_PythonScan(benchmark::State& state) {
  const std::string cmd = "python3 " + (tree().root / "scan.py").string() + " " +
                          (tree().home / ".tarn/extensions").string() + " 10";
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
  state.SetItemsProcessed(state.iterations() * kExtensions);
}
BENCHMARK(BM_PythonScan)->Unit(benchmark::kMillisecond)->UseManualTime();

// 20 ordinary extensions, one whose package.json is 64 MB (a long contributes section) and one
// whose tarn.toml is 16 MB (a long languages list).
struct HostileTree {
  TempDir root;
  fs::path home = root / "home";
  HostileTree() {
    const fs::path user = home / ".tarn/extensions";
    for (int i = 0; i < 20; ++i) {
      const fs::path dir = user / ("bench.ext" + std::to_string(i));
      write_file(dir / "package.json", manifest(i, 8 * 1024));
      write_file(dir / "out/extension.js", "exports.activate = () => {};\n");
    }
    write_file(user / "huge/package.json", manifest(999, std::size_t{64} << 20));
    write_file(user / "huge/out/extension.js", "");
    std::string toml = "[extension]\nid='bench.wide'\nname='W'\nversion='1.0.0'\nwasm='w.wasm'\n"
                       "[contributes]\nlanguages=[";
    while (toml.size() < (std::size_t{16} << 20))
      toml += "'l',";
    write_file(user / "wide/tarn.toml", toml + "]\n");
    write_file(user / "wide/w.wasm", "");
  }
};

HostileTree& hostile_tree() {
  static HostileTree t;
  return t;
}

// Manifests just under the 8 MiB a scan reads: four package.json files and four tarn.toml files
// of long lists, beside 20 ordinary extensions.
struct LargestTree {
  TempDir root;
  fs::path home = root / "home";
  LargestTree() {
    constexpr std::size_t kSize = 8388608 - 16;
    const fs::path user = home / ".tarn/extensions";
    for (int i = 0; i < 20; ++i) {
      const fs::path dir = user / ("bench.ext" + std::to_string(i));
      write_file(dir / "package.json", manifest(i, 8 * 1024));
      write_file(dir / "out/extension.js", "exports.activate = () => {};\n");
    }
    for (int i = 0; i < 4; ++i) {
      std::string json = R"({"name":"large)" + std::to_string(i) + R"(","keywords":[)";
      while (json.size() < kSize)
        json += "\"k\",";
      json.back() = ']';
      write_file(user / ("large" + std::to_string(i)) / "package.json", json + "}");
      std::string toml = "[extension]\nid='bench.wide" + std::to_string(i) +
                         "'\nname='W'\nversion='1.0.0'\nwasm='w.wasm'\n[contributes]\nlanguages=[";
      while (toml.size() < kSize)
        toml += "'l',";
      const fs::path wide = user / ("wide" + std::to_string(i));
      write_file(wide / "tarn.toml", toml + "]\n");
      write_file(wide / "w.wasm", "");
    }
  }
};

LargestTree& largest_tree() {
  static LargestTree t;
  return t;
}

long status_kb(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":"))
      return std::stol(line.substr(key.size() + 1));
  return -1;
}

// One command over the hostile tree per iteration; the core's peak resident memory is reset
// before each call (clear_refs 5), so the counter is what one scan costs on top of the idle core.
void scan_hostile(benchmark::State& state, const char* command, const fs::path& home) {
  DriverOptions o;
  o.home = home;
  o.env.emplace_back("TARN_RESOURCE_DIR", (home / "no-resources").string());
  Driver d(std::move(o));
  (void)d.call("ext_api_get_commands");
  long growth = 0;
  std::size_t listed = 0;
  for (auto _ : state) {
    const long idle = status_kb(d.pid(), "VmRSS");
    std::ofstream("/proc/" + std::to_string(d.pid()) + "/clear_refs") << "5";
    auto list = d.call(command);
    if (!list) {
      state.SkipWithError("the scan failed");
      return;
    }
    listed = list->size();
    growth = std::max(growth, status_kb(d.pid(), "VmHWM") - idle);
  }
  state.counters["peak_rss_growth_kb"] = double(growth);
  state.counters["listed"] = double(listed);
}

// Once the two oversized manifests are skipped, 20 extensions are listed.
void BM_ListAvailableHostileManifests(benchmark::State& state) {
  scan_hostile(state, "list_available_extensions", hostile_tree().home);
}
BENCHMARK(BM_ListAvailableHostileManifests)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_ListInstalledHostileManifests(benchmark::State& state) {
  scan_hostile(state, "list_installed_extensions", hostile_tree().home);
}
BENCHMARK(BM_ListInstalledHostileManifests)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// All 28 are listed; the eight large manifests are read in full.
void BM_ListAvailableLargestManifests(benchmark::State& state) {
  scan_hostile(state, "list_available_extensions", largest_tree().home);
}
BENCHMARK(BM_ListAvailableLargestManifests)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
