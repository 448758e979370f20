// Extension installs: `install_extension` of a 50 MB package of 5,000 files (text and binary)
// through the headless driver, against `unzip -q` of the same archive plus `sync -f` on its
// folder (the install flushes its files too); the download road from a loopback HTTP server; and
// `list_installed_extensions` over 500 installs against a Python script doing the same reads;
// and the memory the marketplace search keeps in its cache after six answers of 8 MiB each.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "driver.hpp"
#include "tarn/extensions/marketplace/search.hpp"
#include "tarn/workspace/archive/zip.hpp"
#include "test_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::test::Driver;
using tarn::test::DriverOptions;
using tarn::test::TempDir;
using tarn::test::write_file;

// Text files average 8,000 bytes and binary ones 18,000, so 4000 x 8,000 + 1000 x 18,000 gives the
// 50 MB of the package.
constexpr int kTextFiles = 4000;
constexpr int kBinaryFiles = 1000;
// The script written by Installs asserts the literal 500, so the two must change together.
constexpr int kInstalls = 500;

// Writes a generated extension tree under `src` and zips it into `served`, a folder of its own so
// that the HTTP benchmark can serve the archive alone. `root` has to stay the first member,
// because the initializer of `vsix` uses it. The fixed seed gives the same tree on each run with
// the same standard library.
struct Package {
  TempDir root;
  fs::path vsix = root / "served/big.vsix";
  Package() {
    std::mt19937_64 rng(7);
    const fs::path src = root / "src";
    write_file(src / "extension/package.json",
               R"({"publisher":"bench","name":"big","version":"1.0.0","main":"./out/f0.js"})");
    // Repeated source-like words compress well, while the random bytes of the binary files hardly
    // compress, so unpacking meets both kinds of data.
    static const char* kWords[] = {"const ", "return ", "function ", "value", "(",   ")",     "{\n",
                                   "}\n",    " = ",     "this.",     "item",  ";\n", "await "};
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<std::size_t> text_size(2000, 14000), bin_size(6000, 30000);
    for (int i = 0; i < kTextFiles; ++i) {
      std::string text;
      const std::size_t n = text_size(rng);
      // Whole pieces are appended until the target is reached, so a file may end a few bytes past
      // n.
      while (text.size() < n)
        text += kWords[word(rng)] + std::to_string(rng() % 1000);
      // Fifty folders of 80 files each; file 123, for example, becomes extension/out/d23/f123.js.
      write_file(
          src / ("extension/out/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".js"),
          text);
    }
    for (int i = 0; i < kBinaryFiles; ++i) {
      std::string bytes(bin_size(rng), '\0');
      for (auto& b : bytes)
        b = static_cast<char>(rng());
      write_file(src / ("extension/bin/b" + std::to_string(i) + ".wasm"), bytes);
    }
    fs::create_directories(vsix.parent_path());
    // There is no benchmark state here to report an error to, and no install figure means anything
    // without the archive.
    if (!tarn::workspace::zip_create_folder(src.string(), vsix.string()))
      std::abort();
  }
};

// Built on first use and then shared by the install and unzip benchmarks. Each of them asks for it
// before its timing loop, so generating the files is never timed.
Package& package() {
  static Package p;
  return p;
}

// Times just the step and hands its success back through `ok`, so callers can check it, and clean
// up, outside the measured span.
double seconds_of(const std::function<bool()>& step, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_InstallExtension(benchmark::State& state) {
  TempDir home;
  // `home` is declared before the driver, so it is destroyed after it and the folder outlives the
  // process using it.
  Driver d(DriverOptions{.home = home.path()});
  (void)d.call("ext_api_get_commands"); // the process has started before timing begins
  const tarn::json::Value args = tarn::json::Object{{"vsixPath", package().vsix.string()}};
  for (auto _ : state) {
    bool ok = false;
    state.SetIterationTime(
        seconds_of([&] { return d.call("install_extension", args).has_value(); }, ok));
    // The uninstall is untimed and lets the next iteration install afresh. Its id is the publisher
    // and name from the generated package.json.
    if (!ok || !d.call("uninstall_extension", tarn::json::Object{{"extensionId", "bench.big"}})) {
      state.SkipWithError("install failed");
      return;
    }
  }
  // The rate counts the size of the archive, not of the unpacked files; the unzip benchmark does
  // the same, so the two rates compare.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(fs::file_size(package().vsix)));
}
BENCHMARK(BM_InstallExtension)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);

void BM_UnzipAndSync(benchmark::State& state) {
  TempDir out;
  const fs::path target = out / "unzipped";
  // The paths reach the shell unquoted, so the temporary folder must have no spaces in its name.
  // With `&&`, a failed unzip skips the flush and gives a nonzero status.
  const std::string cmd = "unzip -q " + package().vsix.string() + " -d " + target.string() +
                          " && sync -f " + target.string();
  for (auto _ : state) {
    // Clearing the last iteration's files keeps unzip from asking about overwriting. The full sync
    // after it writes out that deletion now, so the timed `sync -f` is not charged for it.
    std::error_code ec;
    fs::remove_all(target, ec);
    ::sync();
    bool ok = false;
    state.SetIterationTime(seconds_of([&] { return std::system(cmd.c_str()) == 0; }, ok));
    if (!ok) {
      state.SkipWithError("unzip failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(fs::file_size(package().vsix)));
}
BENCHMARK(BM_UnzipAndSync)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);

void BM_InstallExtensionFromUrl(benchmark::State& state) {
  TempDir home;
  // The server's root is the `served` folder, which is why the URL path is just /big.vsix. It is
  // declared before the driver and so outlives it.
  tarn::test::TestHttpServer server({.root = package().root / "served"});
  Driver d(DriverOptions{.home = home.path()});
  (void)d.call("ext_api_get_commands"); // the process has started before timing begins
  const tarn::json::Value args = tarn::json::Object{
      {"url", "http://127.0.0.1:" + std::to_string(server.port()) + "/big.vsix"}};
  for (auto _ : state) {
    bool ok = false;
    state.SetIterationTime(
        seconds_of([&] { return d.call("install_extension_from_url", args).has_value(); }, ok));
    if (!ok || !d.call("uninstall_extension", tarn::json::Object{{"extensionId", "bench.big"}})) {
      state.SkipWithError("install failed");
      return;
    }
  }
}
BENCHMARK(BM_InstallExtensionFromUrl)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);

// Writes the 500 extension folders directly instead of installing them, along with the script for
// the Python peer.
struct Installs {
  TempDir root;
  fs::path home = root / "home";
  Installs() {
    const fs::path user = home / ".tarn/extensions";
    for (int i = 0; i < kInstalls; ++i) {
      const fs::path dir = user / ("bench.ext" + std::to_string(i));
      // Extension 7 gets the id bench.ext7 and version 1.0.7. Its `main` has no suffix while the
      // file on disk is out/extension.js, so the script finds the entry only by trying ".js" as
      // well.
      write_file(dir / "package.json",
                 R"({"name":"ext)" + std::to_string(i) +
                     R"(","publisher":"bench","displayName":"Ext","version":"1.0.)" +
                     std::to_string(i) + R"(","main":"out/extension","contributes":{}})");
      write_file(dir / "out/extension.js", "exports.activate = () => {};\n");
    }
    // Serializing the listing to JSON is part of the measured work. A failed assert ends the
    // script before it prints, which the reader sees as a missing number.
    write_file(root / "list.py", R"(import json, os, sys, time
root, reps = sys.argv[1], int(sys.argv[2])
def listing():
    out = []
    for name in os.listdir(root):
        folder = os.path.join(root, name)
        try:
            with open(os.path.join(folder, "package.json"), encoding="utf-8") as f:
                m = json.load(f)
        except OSError:
            continue
        entry = m.get("main") or m.get("browser")
        if entry and not (os.path.exists(os.path.join(folder, entry)) or
                          os.path.exists(os.path.join(folder, os.path.splitext(entry)[0] + ".js"))):
            continue
        out.append({"id": m.get("publisher", "unknown") + "." + m["name"],
                    "name": m.get("displayName") or m["name"],
                    "version": m.get("version", "0.0.0"), "path": folder})
    return json.dumps(out)
start = time.perf_counter()
for _ in range(reps):
    assert listing().count('"id"') == 500
print((time.perf_counter() - start) / reps)
)");
  }
};

// One tree serves both listing benchmarks, so they read the same folders.
Installs& installs() {
  static Installs i;
  return i;
}

void BM_ListInstalledExtensions(benchmark::State& state) {
  Driver d(DriverOptions{.home = installs().home});
  (void)d.call("ext_api_get_commands");
  for (auto _ : state) {
    auto list = d.call("list_installed_extensions");
    // A short list would look like a fast one, so the count is checked on each iteration.
    if (!list || list->size() != kInstalls) {
      state.SkipWithError("unexpected answer");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kInstalls);
}
BENCHMARK(BM_ListInstalledExtensions)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer inside one Python process; each iteration reports the mean of ten listings, so the
// interpreter's start-up is not counted.
void BM_PythonListing(benchmark::State& state) {
  const std::string cmd = "python3 " + (installs().root / "list.py").string() + " " +
                          (installs().home / ".tarn/extensions").string() + " 10";
  for (auto _ : state) {
    FILE* out = ::popen(cmd.c_str(), "r");
    double seconds = 0;
    // A number is read only if the script got past its asserts to the final print. The pipe is
    // closed before the result is judged, so the failure path does not leak it.
    const bool ok = out && std::fscanf(out, "%lf", &seconds) == 1;
    if (out)
      ::pclose(out);
    if (!ok) {
      state.SkipWithError("python listing failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kInstalls);
}
BENCHMARK(BM_PythonListing)->Unit(benchmark::kMillisecond)->UseManualTime();

// A loopback marketplace answering every search with just under 8 MiB of minimal records; six
// different queries fill six cache entries. The counters: heap bytes the client still holds after
// the six searches (their answers dropped), and the peak growth of the process's heap meanwhile.
void BM_MarketplaceCacheSixLargeAnswers(benchmark::State& state) {
  namespace mp = tarn::extensions::marketplace;
  TempDir root;
  const std::string record = R"({"id":"a.b","name":"b","version":"1"})";
  std::string body = R"({"extensions":[)" + record;
  // The 3 covers the comma before the record and the closing "]}", so the finished body stays
  // below the limit. Each step adds 38 bytes, which makes about 220,000 records for 8 MiB.
  while (body.size() + record.size() + 3 < mp::kMaxAnswerBytes)
    body += "," + record;
  write_file(root / "api/-/search", body + "]}");
  tarn::test::TestHttpServer server({.root = root.path()});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/api";
  // Heap in use: small blocks and the large ones malloc maps on their own.
  auto heap = [] {
    // These figures cover the whole process, the test server included, so only differences from a
    // baseline are of use.
    const auto m = ::mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
  };
  double kept_kb = 0, peak_kb = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const double before = heap();
    double peak = before;
    {
      // A new client for each iteration starts with an empty cache, and the inner block frees it
      // before the next baseline is taken.
      auto client = mp::MarketplaceClient::create(base);
      for (int q = 0; q < 6; ++q) {
        auto answer = mp::search(client, {.query = "q" + std::to_string(q)});
        if (!answer || answer->extensions.empty()) {
          state.SkipWithError("search failed");
          return;
        }
        // Sampled while `answer` is still alive, so the peak includes the parsed answer on top of
        // what the cache holds.
        peak = std::max(peak, heap());
      }
      // Must be read inside the block: the answers are gone by now but the client still exists, so
      // the difference is what it keeps.
      kept_kb = (heap() - before) / 1024;
    }
    peak_kb = (peak - before) / 1024;
  }
  // Both counters are in units of 1024 bytes and come from the last iteration, since each one
  // overwrites them.
  state.counters["cache_kept_kb"] = kept_kb;
  state.counters["heap_peak_growth_kb"] = peak_kb;
}
BENCHMARK(BM_MarketplaceCacheSixLargeAnswers)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

} // namespace

BENCHMARK_MAIN();
