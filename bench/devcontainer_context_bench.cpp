// The dev container build context (the workspace as an in-memory TAR archive) of a 20 000-file
// tree against `tar -cf - .` of the same tree, in the same run. The peer runs through the shell
// with its output piped into cat (tar skips reading file contents when it writes to /dev/null),
// so its figure includes the process starts and the pipe.
// The tree is flushed to disk and archived once by each side before any timing, so neither side
// pays for the other's warm-up (the first run after writing the tree overlaps its write-back).
// Run on a busy machine, compare the CPU columns as well as the wall times.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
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
    if (const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      ::syncfs(fd);
      ::close(fd);
    }
    (void)tarn::remote::container::build_context_tar(root);
    (void)std::system(peer_command().c_str());
  }
  std::string peer_command() const {
    return "cd '" + root.string() + "' && tar -cf - . | cat > /dev/null";
  }
  ~Tree() { fs::remove_all(root); }
};

double cpu_ms(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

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
  const std::string cmd = tree().peer_command();
  const double before = cpu_ms(RUSAGE_CHILDREN);
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0)
      state.SkipWithError("tar failed");
  state.counters["child_cpu_ms"] =
      (cpu_ms(RUSAGE_CHILDREN) - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TarPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both sides in turn within each iteration, so that they share the machine's moments: "ratio" is
// our wall time over tar's (goal: <= 1.0), "cpu_ratio" our CPU time over tar's and cat's.
void BM_ContextVsTar(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& root = tree().root;
  const std::string cmd = tree().peer_command();
  double ours = 0, theirs = 0, ours_cpu = 0, theirs_cpu = 0;
  for (auto _ : state) {
    double cpu = cpu_ms(RUSAGE_SELF);
    auto t0 = Clock::now();
    {
      auto tar = tarn::remote::container::build_context_tar(root);
      if (!tar) {
        state.SkipWithError(tar.error().chain().c_str());
        return;
      }
      benchmark::DoNotOptimize(tar->data());
    }
    const double mine = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ours += mine;
    ours_cpu += cpu_ms(RUSAGE_SELF) - cpu;
    cpu = cpu_ms(RUSAGE_CHILDREN);
    t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0)
      state.SkipWithError("tar failed");
    theirs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    theirs_cpu += cpu_ms(RUSAGE_CHILDREN) - cpu;
    state.SetIterationTime(mine / 1e3);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["tar_ms"] = theirs / n;
  state.counters["ratio"] = ours / theirs;
  state.counters["cpu_ratio"] = ours_cpu / theirs_cpu;
}
BENCHMARK(BM_ContextVsTar)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
