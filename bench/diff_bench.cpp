// Line diff: two unrelated 100 000-line texts (the worst case, D = N + M), and a large text
// against a lightly edited copy (the common case). Peak RSS is reported as a counter, since the
// point of the linear-space path recovery is that memory does not grow with N x D. GNU diff
// --minimal on the same texts is the peer.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tarn/text/diff.hpp"

namespace {

std::string make_text(const std::string& tag, int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i)
    s += tag + " line " + std::to_string(i) + " of the benchmark text\n";
  return s;
}

// A copy with about one line in a hundred replaced, removed or added.
std::string edited(const std::string& text) {
  std::mt19937 rng(42);
  std::string out;
  size_t start = 0;
  int n = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start) + 1;
    std::string line = text.substr(start, end - start);
    switch (rng() % 300) {
    case 0:
      out += "changed " + std::to_string(n) + "\n";
      break;
    case 1:
      break;
    case 2:
      out += line + "inserted " + std::to_string(n) + "\n";
      break;
    default:
      out += line;
    }
    start = end;
    ++n;
  }
  return out;
}

double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void run_diff(benchmark::State& state, const std::string& a, const std::string& b) {
  size_t changes = 0;
  for (auto _ : state) {
    auto r = tarn::text::simple_diff(a, b);
    changes = r.size();
    benchmark::DoNotOptimize(r.data());
  }
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_DiffUnrelated100k(benchmark::State& state) {
  static const std::string a = make_text("old", 100000), b = make_text("new", 100000);
  run_diff(state, a, b);
}
BENCHMARK(BM_DiffUnrelated100k)->Unit(benchmark::kSecond)->Iterations(1);

void BM_DiffEdited100k(benchmark::State& state) {
  static const std::string a = make_text("same", 100000), b = edited(a);
  run_diff(state, a, b);
}
BENCHMARK(BM_DiffEdited100k)->Unit(benchmark::kMillisecond);

// Peer: GNU diff --minimal over the same texts written to files (process start included).
void gnu_diff(benchmark::State& state, const std::string& a, const std::string& b) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarn-diff-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a") << a;
  std::ofstream(dir / "b") << b;
  const std::string cmd =
      "diff --minimal " + (dir / "a").string() + " " + (dir / "b").string() + " > /dev/null";
  for (auto _ : state)
    benchmark::DoNotOptimize(std::system(cmd.c_str()));
  std::filesystem::remove_all(dir);
}

void BM_PeerGnuDiffMinimalUnrelated100k(benchmark::State& state) {
  gnu_diff(state, make_text("old", 100000), make_text("new", 100000));
}
BENCHMARK(BM_PeerGnuDiffMinimalUnrelated100k)->Unit(benchmark::kSecond)->Iterations(1);

void BM_PeerGnuDiffMinimalEdited100k(benchmark::State& state) {
  const std::string a = make_text("same", 100000);
  gnu_diff(state, a, edited(a));
}
BENCHMARK(BM_PeerGnuDiffMinimalEdited100k)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
