// Folding ranges and bracket pairs through their command handlers (decode to reply text) on
// 10 MB of real C source and on 10 MB of adversarial brackets: 100,000 openers, then closers of
// another kind that no open bracket expects. No program computes these answers, so the plain input
// is the peer: "ratio" is the adversarial input's time per MB over the real source's (goal: at
// most 1.5, the linear bound of an unmatched closer costing O(1)).
//
// The source: the C files of Debian's linux-source-6.1 in archive order, concatenated and cut at
// 10 MB (streamed from /usr/src/linux-source-6.1.tar.xz, or TARN_EDITOR_BENCH_SOURCE when set to
// a file). Without either the benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tarn/app/command_table.hpp"
#include "tarn/app/run.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kSize = 10 * 1000 * 1000;

std::string read_stream(const std::string& cmd, std::size_t limit) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p)
    return out;
  char buf[1 << 16];
  std::size_t n;
  while (out.size() < limit && (n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  ::pclose(p);
  if (out.size() > limit)
    out.resize(limit);
  return out;
}

const std::string& real_source() {
  static const std::string text = [] {
    if (const char* f = std::getenv("TARN_EDITOR_BENCH_SOURCE"); f && *f) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str().substr(0, kSize);
    }
    const char* tarball = "/usr/src/linux-source-6.1.tar.xz";
    if (!std::filesystem::exists(tarball))
      return std::string();
    return read_stream(std::string("tar -xJOf ") + tarball + " --wildcards '*.c' 2>/dev/null",
                       kSize);
  }();
  return text;
}

const std::string& adversarial() {
  static const std::string text = [] {
    std::string s(100000, '(');
    s.resize(kSize, ']');
    return s;
  }();
  return text;
}

class Handlers {
public:
  Handlers() { tarn::app::register_modules(table_, app_); }
  // Runs a command; gives the reply's length (0 on failure).
  std::size_t run(const char* cmd, const tarn::json::Value& args) {
    tarn::desktop::IncomingCall in;
    in.command = cmd;
    in.payload = args;
    tarn::app::Call call(app_, std::move(in));
    auto r = table_.find(cmd)->handler(call);
    return r ? r->size() : 0;
  }

private:
  std::unique_ptr<tarn::desktop::Backend> backend_ = tarn::desktop::make_headless_backend();
  tarn::app::App app_{*backend_};
  tarn::app::CommandTable table_;
};

tarn::json::Value args_for(const char* cmd, const std::string& content) {
  tarn::json::Object o{{"content", content}};
  if (std::string_view(cmd) == "editor_compute_folding_ranges")
    o.emplace("language", "c");
  return tarn::json::Value(std::move(o));
}

// Each iteration runs the command on both inputs; the iteration time is the real source's.
void both_inputs(benchmark::State& state, const char* cmd) {
  const auto& plain = real_source();
  if (plain.size() < kSize / 2) {
    state.SkipWithError("no linux-source-6.1 (install it or set TARN_EDITOR_BENCH_SOURCE)");
    return;
  }
  Handlers h;
  const auto plain_args = args_for(cmd, plain);
  const auto adv_args = args_for(cmd, adversarial());
  double plain_total = 0, adv_total = 0;
  std::size_t reply = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    reply = h.run(cmd, plain_args);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(h.run(cmd, adv_args));
    auto t2 = Clock::now();
    const double p = std::chrono::duration<double>(t1 - t0).count();
    plain_total += p;
    adv_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(p);
  }
  const double mb_plain = plain.size() / 1e6, mb_adv = adversarial().size() / 1e6;
  state.counters["plain_MBps"] = mb_plain * state.iterations() / plain_total;
  state.counters["adversarial_MBps"] = mb_adv * state.iterations() / adv_total;
  state.counters["ratio"] = (adv_total / mb_adv) / (plain_total / mb_plain);
  state.counters["reply_bytes"] = static_cast<double>(reply);
}

void BM_FoldingRanges(benchmark::State& s) {
  both_inputs(s, "editor_compute_folding_ranges");
}
void BM_BracketPairs(benchmark::State& s) {
  both_inputs(s, "editor_compute_bracket_pairs");
}
BENCHMARK(BM_FoldingRanges)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BracketPairs)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
