// syntax_tokenize on 1 MiB of real Rust (the syn crate's src/*.rs from Debian's librust-syn-dev, in
// name order, cut at a line end), through its handler (decode to reply text):
//   (a) one call;
//   (b) re-highlighting after a one-byte edit in the middle: a second full call (no tree is kept).
// Peer in the same run: the native Node binding of the same tree-sitter release and Rust grammar
// with the same query: (a) parse and every match, (b) tree.edit, incremental re-parse, every
// match. "ratio" is ours over the peer's (goals: (a) at most 0.7, (b) at most 1.0);
// web-tree-sitter's times are reported beside it. The peer lives in bench/syntax-peer; its first
// run installs it (npm ci --ignore-scripts, then npm rebuild against the installed Node headers).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peer_shell.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/run.hpp"
#include "tarn/json/read.hpp"
#include "tarn/syntax/highlight.hpp"

#ifndef TARN_SOURCE_DIR
#define TARN_SOURCE_DIR "."
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kSize = 1 << 20;
const fs::path kSyn = "/usr/share/cargo/registry/syn-1.0.107/src";
const fs::path kPeer = fs::path(TARN_SOURCE_DIR) / "bench/syntax-peer";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using tarn::bench::shell;

const std::string& rust_source() {
  static const std::string text = [] {
    std::string s;
    if (!fs::exists(kSyn))
      return s;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(kSyn))
      if (e.path().extension() == ".rs")
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      s += read(f);
    if (s.size() > kSize)
      s.resize(s.rfind('\n', kSize - 1) + 1);
    return s;
  }();
  return text;
}

// A one-byte insertion at the start of the middle line: an offset with ASCII text before it is
// the same in bytes and in UTF-16 units for the peer.
std::size_t edit_offset(const std::string& s) {
  const auto mid = s.find('\n', s.size() / 2);
  return mid == std::string::npos ? s.size() / 2 : mid + 1;
}

struct PeerTimes {
  double native_full = 0, native_edit = 0, wasm_full = 0, wasm_edit = 0;
  bool ok = false;
};

const PeerTimes& peer_times() {
  static const PeerTimes times = [] {
    PeerTimes t;
    const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    if (!fs::exists(kPeer / "node_modules/tree-sitter/build/Release"))
      shell("cd " + q(kPeer) +
            " && npm ci --ignore-scripts --no-audit --no-fund >/dev/null 2>&1"
            " && npm_config_nodedir=/usr npm rebuild >/dev/null 2>&1");
    const auto dir = fs::temp_directory_path();
    const auto src = dir / "tarn-syntax-bench.rs", query = dir / "tarn-syntax-bench.scm";
    std::ofstream(src, std::ios::binary) << rust_source();
    std::ofstream(query, std::ios::binary) << tarn::syntax::highlight::kRustHighlightQuery;
    const auto out = shell("node " + q(kPeer / "peer.cjs") + " " + q(src) + " " + q(query) + " " +
                           std::to_string(edit_offset(rust_source())) + " 7 2>/dev/null");
    auto v = tarn::json::parse(out);
    if (v && v->is_object() && v->contains("native")) {
      t.native_full = (*v)["native"]["full_ms"].get<double>();
      t.native_edit = (*v)["native"]["edit_ms"].get<double>();
      t.wasm_full = (*v)["wasm"]["full_ms"].get<double>();
      t.wasm_edit = (*v)["wasm"]["edit_ms"].get<double>();
      t.ok = true;
    }
    fs::remove(src);
    fs::remove(query);
    return t;
  }();
  return times;
}

class Handler {
public:
  Handler() { tarn::app::register_modules(table_, app_); }
  std::size_t run(const tarn::json::Value& args) {
    tarn::desktop::IncomingCall in;
    in.command = "syntax_tokenize";
    in.payload = args;
    tarn::app::Call call(app_, std::move(in));
    auto r = table_.find("syntax_tokenize")->handler(call);
    return r ? r->size() : 0;
  }

private:
  std::unique_ptr<tarn::desktop::Backend> backend_ = tarn::desktop::make_headless_backend();
  tarn::app::App app_{*backend_};
  tarn::app::CommandTable table_;
};

tarn::json::Value args(const std::string& source) {
  return tarn::json::Value(tarn::json::Object{{"language", "rust"}, {"source", source}});
}

void report(benchmark::State& state, double ours_ms, double native_ms, double wasm_ms) {
  const auto& p = peer_times();
  state.counters["MBps"] = rust_source().size() / 1e6 / (ours_ms / 1000.0);
  if (p.ok) {
    state.counters["peer_ms"] = native_ms;
    state.counters["ratio"] = ours_ms / native_ms;
    state.counters["web_tree_sitter_ms"] = wasm_ms;
  }
}

void BM_SyntaxTokenize(benchmark::State& state) {
  const auto& src = rust_source();
  if (src.empty()) {
    state.SkipWithError("no syn sources (install librust-syn-dev)");
    return;
  }
  Handler h;
  const auto a = args(src);
  h.run(a); // builds the shared configuration
  std::vector<double> ms;
  std::size_t reply = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    reply = h.run(a);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ms.push_back(s * 1000);
    state.SetIterationTime(s);
  }
  std::sort(ms.begin(), ms.end());
  const auto& p = peer_times();
  report(state, ms[ms.size() / 2], p.native_full, p.wasm_full);
  state.counters["reply_bytes"] = static_cast<double>(reply);
}

void BM_SyntaxTokenizeAfterEdit(benchmark::State& state) {
  auto src = rust_source();
  if (src.empty()) {
    state.SkipWithError("no syn sources (install librust-syn-dev)");
    return;
  }
  src.insert(edit_offset(src), "x");
  Handler h;
  const auto a = args(src);
  h.run(a);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(h.run(a));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ms.push_back(s * 1000);
    state.SetIterationTime(s);
  }
  std::sort(ms.begin(), ms.end());
  const auto& p = peer_times();
  report(state, ms[ms.size() / 2], p.native_edit, p.wasm_edit);
}

BENCHMARK(BM_SyntaxTokenize)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyntaxTokenizeAfterEdit)
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
