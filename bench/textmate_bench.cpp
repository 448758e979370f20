// TextMate tokenizing through the store, on real files with real grammars of tm-grammars and the
// dark-plus theme of tm-themes: per file a cold pass (grammar load, first compile and first
// tokenize of every line) and warm passes (the same grammar, every line again from no state), in
// binary mode as textmate_tokenize_document runs it. Counters: lines/s and bytes/s.
//
// Files: Python's standard library as Debian installs it (/usr/lib/python3.11, top-level modules),
// `lib/lib.dom.d.ts` and `lib/typescript.js` of the npm package typescript, a large JSON file
// (third_party's package-lock.json), and the Rust sources of the first regex-* or syn-* crate
// under /usr/share/cargo/registry. Missing files skip their benchmark.
//
// Peer, same run: vscode-textmate on the Oniguruma WebAssembly build under Node
// (bench/textmate-peer, installed on first use, never shipped), same grammar, theme and files,
// binary mode. The warm benchmarks report the peer's lines/s and our ratio to it ("x peer", higher
// is better), each side by its fastest warm pass: the machine's speed can drift between our passes
// and the peer's, and the fastest pass of each is the least disturbed. BM_deep_stack (no peer)
// tokenizes lines that each open a block, under a while rule, and BM_deep_theme lines that each
// open an array under a theme rule with parent scopes: the cost per line must not grow with the
// depth.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "commands/textmate.hpp"
#include "peer_shell.hpp"
#include "tarn/json/read.hpp"
#include "tarn/read_file.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::app::commands::TextMateStore;

const fs::path kNodeModules = TARN_SOURCE_DIR "/third_party/node_modules";
const fs::path kPeer = TARN_SOURCE_DIR "/bench/textmate-peer";
const fs::path kTheme = kNodeModules / "tm-themes/themes/dark-plus.json";

std::vector<tarn::textmate::ThemeSettingPayload> dark_plus() {
  std::vector<tarn::textmate::ThemeSettingPayload> out;
  auto text = tarn::read_whole_file(kTheme);
  if (!text)
    return out;
  auto v = tarn::json::parse(*text);
  if (!v || !v->contains("tokenColors"))
    return out;
  for (const auto& tc : (*v)["tokenColors"]) {
    tarn::textmate::ThemeSettingPayload p;
    if (tc.contains("scope") && tc["scope"].is_string())
      p.scope = tc["scope"].get<std::string>();
    else if (tc.contains("scope") && tc["scope"].is_array()) {
      std::vector<std::string> list;
      for (const auto& e : tc["scope"])
        if (e.is_string())
          list.push_back(e.get<std::string>());
      p.scope = list;
    }
    const auto& st = tc["settings"];
    for (const char* k : {"foreground", "background", "fontStyle"})
      if (st.contains(k) && st[k].is_string()) {
        auto s = st[k].get<std::string>();
        if (std::string_view(k) == "foreground")
          p.settings.foreground = s;
        else if (std::string_view(k) == "background")
          p.settings.background = s;
        else
          p.settings.font_style = s;
      }
    out.push_back(std::move(p));
  }
  return out;
}

struct Corpus {
  std::vector<fs::path> files;
  std::vector<std::vector<std::string>> documents;
  std::size_t lines = 0;
  std::size_t bytes = 0;
};

void add_file(Corpus& c, const fs::path& file) {
  auto text = tarn::read_whole_file(file);
  if (!text)
    return;
  std::vector<std::string> lines;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    c.bytes += line.size() + 1;
    lines.push_back(std::move(line));
  }
  c.lines += lines.size();
  c.files.push_back(file);
  c.documents.push_back(std::move(lines));
}

using tarn::bench::shell;
using tarn::bench::shell_quote;

// The peer package holds the TypeScript inputs too, so it is installed before the corpus is read.
void install_peer() {
  static const bool done = [] {
    if (!fs::exists(kPeer / "node_modules/vscode-textmate"))
      shell("cd " + shell_quote(kPeer) +
            " && npm ci --ignore-scripts --no-audit --no-fund >/dev/null 2>&1");
    return true;
  }();
  (void)done;
}

Corpus corpus_of(const std::string& which) {
  install_peer();
  Corpus c;
  if (which == "python") {
    std::vector<fs::path> files;
    if (fs::is_directory("/usr/lib/python3.11"))
      for (const auto& e : fs::directory_iterator("/usr/lib/python3.11"))
        if (e.path().extension() == ".py")
          files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      add_file(c, f);
  } else if (which == "typescript") {
    add_file(c, kPeer / "node_modules/typescript/lib/lib.dom.d.ts");
  } else if (which == "javascript") {
    add_file(c, kPeer / "node_modules/typescript/lib/typescript.js");
  } else if (which == "json") {
    add_file(c, TARN_SOURCE_DIR "/third_party/package-lock.json");
  } else if (which == "rust") {
    // The regex crate when installed, else syn: both are real Rust of a few hundred KB.
    const fs::path reg = "/usr/share/cargo/registry";
    for (const char* prefix : {"regex-1", "syn-"}) {
      if (!c.files.empty() || !fs::is_directory(reg))
        break;
      for (const auto& crate : fs::directory_iterator(reg)) {
        if (!crate.path().filename().string().starts_with(prefix))
          continue;
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(crate.path()))
          if (e.path().extension() == ".rs")
            files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files)
          add_file(c, f);
        break;
      }
    }
  }
  return c;
}

// The peer's warm lines/s on the same files (its fastest pass), or 0 when Node or the peer cannot
// run.
double peer_lines_per_second(const Corpus& c, const std::string& grammar, const std::string& scope,
                             std::int64_t passes) {
  std::string cmd = "node " + shell_quote(kPeer / "peer.cjs") + " " +
                    shell_quote(kNodeModules / ("tm-grammars/grammars/" + grammar + ".json")) +
                    " " + scope + " " + shell_quote(kTheme) + " " + std::to_string(passes);
  for (const auto& f : c.files)
    cmd += " " + shell_quote(f);
  auto v = tarn::json::parse(shell(cmd + " 2>/dev/null"));
  if (!v || !v->is_object() || !v->contains("best_ms"))
    return 0;
  const double ms = (*v)["best_ms"].get<double>();
  return ms > 0 ? (*v)["lines"].get<double>() / (ms / 1000.0) : 0;
}

std::string grammar_json(const std::string& name) {
  auto text = tarn::read_whole_file(kNodeModules / ("tm-grammars/grammars/" + name + ".json"));
  return text ? *text : std::string();
}

void tokenize_all(TextMateStore& store, const std::string& scope, const Corpus& c) {
  for (const auto& doc : c.documents) {
    auto r = store.tokenize_document(scope, doc, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(r);
  }
}

void run(benchmark::State& state, const std::string& corpus_name, const std::string& grammar,
         const std::string& scope, bool cold) {
  const Corpus c = corpus_of(corpus_name);
  const std::string json = grammar_json(grammar);
  if (c.lines == 0 || json.empty()) {
    state.SkipWithError("files not found");
    return;
  }
  const auto theme = dark_plus();
  auto fastest = std::chrono::steady_clock::duration::max();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<TextMateStore>();
    (void)store->update_theme(theme, std::nullopt);
    if (!cold) {
      (void)store->load_grammar(scope, json, 1, std::nullopt, std::nullopt);
      tokenize_all(*store, scope, c); // warm-up pass: compiled rules and lists in place
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (cold)
      (void)store->load_grammar(scope, json, 1, std::nullopt, std::nullopt);
    tokenize_all(*store, scope, c);
    fastest = std::min(fastest, std::chrono::steady_clock::now() - t0);
    state.PauseTiming();
    store.reset(); // state ids and stacks are not part of the measure
    state.ResumeTiming();
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(c.lines) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  if (!cold) {
    const double ours =
        static_cast<double>(c.lines) / std::chrono::duration<double>(fastest).count();
    if (const double peer = peer_lines_per_second(c, grammar, scope, state.iterations());
        peer > 0) {
      state.counters["peer lines/s"] = peer;
      state.counters["x peer"] = ours / peer;
    }
  }
  state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(c.bytes) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

// Small corpora take more warm passes, on both sides, so that the fastest is a fair sample.
#define TEXTMATE_BENCH(name, corpus, grammar, scope, warm_passes)                                  \
  void BM_##name##_cold(benchmark::State& s) {                                                     \
    run(s, corpus, grammar, scope, true);                                                          \
  }                                                                                                \
  void BM_##name##_warm(benchmark::State& s) {                                                     \
    run(s, corpus, grammar, scope, false);                                                         \
  }                                                                                                \
  BENCHMARK(BM_##name##_cold)->Unit(benchmark::kMillisecond)->Iterations(3);                       \
  BENCHMARK(BM_##name##_warm)->Unit(benchmark::kMillisecond)->Iterations(warm_passes)

TEXTMATE_BENCH(python_stdlib, "python", "python", "source.python", 3);
TEXTMATE_BENCH(typescript_decls, "typescript", "typescript", "source.ts", 5);
TEXTMATE_BENCH(javascript, "javascript", "javascript", "source.js", 3);
TEXTMATE_BENCH(json_grammar, "json", "json", "source.json", 30);
TEXTMATE_BENCH(rust_crate, "rust", "rust", "source.rust", 10);

// 50,000 lines that each open a block, above a while rule on the first line: every line's while
// conditions and position reset once walked the whole open stack. Goal: linear, a second or two.
void BM_deep_stack(benchmark::State& state) {
  const std::string grammar =
      R"({"scopeName":"source.deep","patterns":[{"include":"#q"},{"include":"#b"}],"repository":{
        "q":{"begin":">","while":">","name":"q","patterns":[{"include":"#b"}]},
        "b":{"begin":"\\{","end":"\\}","name":"b","patterns":[{"include":"#b"}]}}})";
  std::vector<std::string> lines(50'000, ">{");
  lines.front() = ">";
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<TextMateStore>();
    (void)store->load_grammar("source.deep", grammar, 1, std::nullopt, std::nullopt);
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        store->tokenize_document("source.deep", lines, std::nullopt, std::nullopt));
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["lines/s"] = benchmark::Counter(
      static_cast<double>(lines.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_deep_stack)->Unit(benchmark::kMillisecond)->Iterations(3);

// N lines of "[x", each opening one more nested array, with a theme rule whose parent scopes are
// the array and the root ("source.d meta.array.d constant.x.d"): every "x" asks the theme about a
// path as deep as the line number, and its parent-scope test must not walk down to the root each
// time. Goal: lines/s about the same at 16k, 32k and 64k lines, and close to BM_deep_theme_plain
// (the same document under a theme without parent scopes).
const std::string kNestedArrays =
    R"({"scopeName":"source.d","patterns":[{"include":"#array"},{"include":"#x"}],"repository":{
      "array":{"begin":"\\[","end":"\\]","name":"meta.array.d",
               "patterns":[{"include":"#array"},{"include":"#x"}]},
      "x":{"match":"x","name":"constant.x.d"}}})";

void deep_theme(benchmark::State& state, const char* rule_scope) {
  std::vector<std::string> lines(static_cast<std::size_t>(state.range(0)), "[x");
  tarn::textmate::ThemeSettingPayload rule;
  rule.scope = std::string(rule_scope);
  rule.settings.foreground = "#ff0000";
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<TextMateStore>();
    (void)store->update_theme({rule}, std::nullopt);
    (void)store->load_grammar("source.d", kNestedArrays, 1, std::nullopt, std::nullopt);
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        store->tokenize_document("source.d", lines, std::nullopt, std::nullopt));
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["lines/s"] = benchmark::Counter(
      static_cast<double>(lines.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_deep_theme(benchmark::State& state) {
  deep_theme(state, "source.d meta.array.d constant.x.d");
}
void BM_deep_theme_plain(benchmark::State& state) {
  deep_theme(state, "constant.x.d");
}
BENCHMARK(BM_deep_theme)
    ->Arg(16'000)
    ->Arg(32'000)
    ->Arg(64'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_deep_theme_plain)
    ->Arg(16'000)
    ->Arg(32'000)
    ->Arg(64'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
