// The file search of the extension host state against find(1) over a kernel source tree, and a
// hover round trip to clangd through the language-server bridge against a vscode-jsonrpc client
// on the same server. The ratios are tarn / peer.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "peer_shell.hpp"
#include "tarn/extension_wasm/bridges/lsp_bridge.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::bench::shell;
using tarn::bench::shell_quote;

// Debian's linux-source-6.1 unpacked once into the temporary folder.
const fs::path& kernel_tree() {
  // The initializer runs on the first call and its result is kept for the process, so both file
  // searches walk the same tree. Each benchmark asks for the path before its loop starts, which
  // keeps the unpacking out of the measured time.
  static const fs::path tree = [] {
    const fs::path dir = fs::temp_directory_path() / "tarn-bench-linux-source";
    const fs::path tarball = "/usr/src/linux-source-6.1.tar.xz";
    // The marker is touched after tar has succeeded, so an unpack that was cut short leaves no
    // marker and is done again by the next run. Without the tarball nothing is unpacked and the
    // returned path may not exist; callers have to check it.
    if (!fs::exists(dir / "done") && fs::exists(tarball)) {
      fs::create_directories(dir);
      shell("tar -xJf " + shell_quote(tarball) + " -C " + shell_quote(dir) + " && touch " +
            shell_quote(dir / "done"));
    }
    return dir / "linux-source-6.1";
  }();
  return tree;
}

void BM_FindFilesTarn(benchmark::State& state) {
  if (!fs::exists(kernel_tree())) {
    state.SkipWithError("linux-source-6.1 is not installed");
    return;
  }
  tarn::extension_wasm::WasmHostState host;
  host.workspace_folders = {kernel_tree().string()};
  // Overwritten by each iteration, not summed: the counter shows the files of one search and can
  // be compared with the peer's counter.
  std::size_t found = 0;
  for (auto _ : state)
    found = host.find_files("**/*.c", UINT32_MAX).size();
  state.counters["files"] = static_cast<double>(found);
}
BENCHMARK(BM_FindFilesTarn)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_FindFilesPeerFind(benchmark::State& state) {
  if (!fs::exists(kernel_tree())) {
    state.SkipWithError("linux-source-6.1 is not installed");
    return;
  }
  std::size_t found = 0;
  for (auto _ : state) {
    const std::string out = shell("find " + shell_quote(kernel_tree()) + " -name '*.c'");
    // find prints one path a line, so the newlines are the matches.
    found = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  }
  state.counters["files"] = static_cast<double>(found);
}
BENCHMARK(BM_FindFilesPeerFind)->Iterations(5)->Unit(benchmark::kMillisecond);

constexpr int kHovers = 200;

fs::path hover_project() {
  const fs::path dir = fs::temp_directory_path() / "tarn-bench-hover";
  fs::create_directories(dir);
  std::ofstream(dir / "main.c") << "/// Adds one.\nint add_one(int x) { return x + 1; }\n"
                                   "int main(void) { return add_one(2); }\n";
  std::ofstream(dir / "compile_flags.txt") << "-xc\n";
  return dir;
}

void BM_HoverTarnBridge(benchmark::State& state) {
  if (!tarn::extension_wasm::search_path("clangd")) {
    state.SkipWithError("clangd is not installed");
    return;
  }
  const fs::path dir = hover_project();
  tarn::extension_wasm::WasmHostState host;
  host.workspace_folders = {dir.string()};
  const std::string request =
      R"({"server":"clangd","method":"textDocument/hover","params":{"textDocument":{"uri":"file://)" +
      (dir / "main.c").string() + R"("},"position":{"line":2,"character":26}}})";
  // Sent once before the loop so that these one-time costs stay out of the hover times.
  if (!host.execute_command("__tarn.lsp", request)) { // start, initialize, parse
    state.SkipWithError("clangd did not answer");
    return;
  }
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < kHovers; ++i)
      benchmark::DoNotOptimize(host.execute_command("__tarn.lsp", request));
    // The time of one hover, not of the batch: 200 hovers in 0.1 s are reported as 500
    // microseconds.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count() / kHovers);
  }
}
BENCHMARK(BM_HoverTarnBridge)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

void BM_HoverPeerVscodeJsonrpc(benchmark::State& state) {
  const fs::path dir = hover_project();
  const fs::path src = TARN_SOURCE_DIR;
  for (auto _ : state) {
    const std::string out = shell("node " + shell_quote(src / "bench/wasm_bridges_peer.mjs") + " " +
                                  shell_quote(src / "third_party/node_modules") + " " +
                                  shell_quote(dir / "main.c") + " 2 26 " + std::to_string(kHovers));
    double secs = 0;
    // Empty output makes sscanf return EOF, so a script that failed to start is caught here as
    // well as one that printed something other than a number.
    if (std::sscanf(out.c_str(), "%lf", &secs) != 1) {
      state.SkipWithError("the node peer did not run");
      return;
    }
    // Taken undivided, as seconds for one hover, to be comparable with the bridge's figure.
    state.SetIterationTime(secs);
  }
}
BENCHMARK(BM_HoverPeerVscodeJsonrpc)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
