// The dev container build context (the workspace as an in-memory TAR archive) of a 20 000-file
// tree against `tar -cf - .` of the same tree, in the same run. The peer runs through the shell
// with its output piped into cat (tar skips reading file contents when it writes to /dev/null),
// so its figure includes the process starts and the pipe.
// Run on a busy machine, compare the CPU columns as well as the wall times.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tarn/remote/container/build_context.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 20000;

struct Tree {
  fs::path root;
  Tree() {
    std::string t = "/tmp/tarn-context-bench-XXXXXX";
    root = ::mkdtemp(t.data());
    std::mt19937_64 gen(7);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path dir = root / ("src" + std::to_string(i % 50)) / ("m" + std::to_string(i % 9));
      fs::create_directories(dir);
      std::string body(200 + gen() % 4000, 'x');
      for (auto& c : body)
        c = static_cast<char>('a' + gen() % 26);
      std::ofstream(dir / ("file" + std::to_string(i) + ".cpp"), std::ios::binary) << body;
    }
    fs::create_symlink("src0", root / "link");
  }
  ~Tree() { fs::remove_all(root); }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_BuildContextTar(benchmark::State& state) {
  const auto& root = tree().root;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto tar = tarn::remote::container::build_context_tar(root);
    if (!tar) {
      state.SkipWithError(tar.error().chain().c_str());
      return;
    }
    bytes = tar->size();
    benchmark::DoNotOptimize(tar->data());
  }
  state.counters["archive_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildContextTar)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer's own CPU time (tar and cat, from the children's resource usage) is reported as
// "child_cpu_ms" per iteration: on a loaded machine wall time favours processes that sleep often.
void BM_TarPeer(benchmark::State& state) {
  const std::string cmd = "cd '" + tree().root.string() + "' && tar -cf - . | cat > /dev/null";
  auto child_cpu = [] {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  };
  const double before = child_cpu();
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0)
      state.SkipWithError("tar failed");
  state.counters["child_cpu_ms"] = (child_cpu() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TarPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
