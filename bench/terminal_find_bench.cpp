// Searching a full terminal session buffer: 10000 entries of 8 KiB (about 80 MB), searched in
// place as the command does, row by row for a rare literal and for a regular expression,
// case-insensitive as the search box is by default. Each run is made in a forked child so that
// its peak RSS is its own; the counter "peak RSS / text" is that peak over the text size (the
// buffer itself is in it).
//
// Peer, same run: ripgrep on the same text written to a file, with the same pattern and -i
// ("x rg" is our time over rg's, lower is better).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tarn/terminal/find.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntries = 10000;
constexpr std::size_t kEntrySize = 8192;

// Log-like words; "zqxneedle" appears in every 1000th entry.
const std::vector<std::string>& buffer_entries() {
  static const std::vector<std::string> entries = [] {
    static const char* words[] = {"info",  "warn",     "request", "served", "GET",   "/api/v1",
                                  "200",   "latency",  "ms",      "cache",  "miss",  "worker",
                                  "error", "retrying", "build",   "ok",     "12345", "0.75"};
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
    std::vector<std::string> out;
    out.reserve(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) {
      std::string e;
      e.reserve(kEntrySize);
      if (i % 1000 == 500)
        e += "zqxneedle ";
      while (e.size() + 10 < kEntrySize) {
        e += words[pick(rng)];
        e += ' ';
      }
      e.resize(kEntrySize, ' ');
      out.push_back(std::move(e));
    }
    return out;
  }();
  return entries;
}

std::size_t text_size() {
  return kEntries * (kEntrySize + 1) - 1;
}

const fs::path& text_file() {
  static const fs::path path = [] {
    auto p = fs::temp_directory_path() / "tarn-terminal-find-bench.txt";
    std::ofstream out(p, std::ios::binary);
    bool first = true;
    for (const auto& e : buffer_entries()) {
      if (!first)
        out << '\n';
      first = false;
      out << e;
    }
    return p;
  }();
  return path;
}

struct ChildRun {
  double seconds = 0;
  long peak_kib = 0;
  std::size_t matches = 0;
};

// Search in a child; the child reports its time and match count through a pipe and its
// peak RSS through wait4.
ChildRun search_in_child(const std::string& query, bool regex) {
  const auto& entries = buffer_entries();
  int fds[2];
  if (pipe(fds) != 0)
    return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const auto t0 = Clock::now();
    std::vector<std::string_view> pieces(entries.begin(), entries.end());
    tarn::terminal::FindOptions options;
    options.regex = regex;
    const auto matches = tarn::terminal::find_in_buffer_pieces(pieces, query, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::size_t n = matches.size();
    (void)!write(fds[1], &seconds, sizeof seconds);
    (void)!write(fds[1], &n, sizeof n);
    _exit(0);
  }
  close(fds[1]);
  ChildRun run;
  (void)!read(fds[0], &run.seconds, sizeof run.seconds);
  (void)!read(fds[0], &run.matches, sizeof run.matches);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.peak_kib = usage.ru_maxrss;
  return run;
}

double rg_seconds(const std::string& pattern, bool fixed) {
  const std::string cmd = std::string("rg --no-config -i -n --column --no-heading ") +
                          (fixed ? "-F " : "") + "-e '" + pattern + "' '" + text_file().string() +
                          "' >/dev/null";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) == -1)
    return 0;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void run(benchmark::State& state, const std::string& query, bool regex) {
  text_file();
  double ours = 0, peer = 0;
  long peak = 0;
  std::size_t matches = 0;
  for (auto _ : state) {
    const auto r = search_in_child(query, regex);
    ours += r.seconds;
    peak = std::max(peak, r.peak_kib);
    matches = r.matches;
    state.SetIterationTime(r.seconds);
    state.PauseTiming();
    peer += rg_seconds(query, !regex);
    state.ResumeTiming();
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["peak RSS / text"] = peak * 1024.0 / static_cast<double>(text_size());
  if (peer > 0)
    state.counters["x rg"] = ours / peer;
}

void BM_FindLiteral(benchmark::State& s) {
  run(s, "zqxneedle", false);
}
void BM_FindRegex(benchmark::State& s) {
  run(s, "zqx[a-z]+dle", true);
}

BENCHMARK(BM_FindLiteral)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_FindRegex)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
