// TextMate tokenizing through the store, on real files with real grammars of tm-grammars and the
// dark-plus theme of tm-themes: per file a cold pass (grammar load, first compile and first
// tokenize of every line) and warm passes (the same grammar, every line again from no state), in
// binary mode as textmate_tokenize_document runs it. Counters: lines/s and bytes/s.
//
// Files: Python's standard library as Debian installs it (/usr/lib/python3.11, top-level modules),
// the TypeScript declarations and the JavaScript of the tm-grammars package, a large JSON file
// (tm-grammars' TypeScript grammar), and the Rust sources of the first regex-* or syn-* crate
// under /usr/share/cargo/registry. Missing files skip their benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "commands/textmate.hpp"
#include "tarn/json/read.hpp"
#include "tarn/read_file.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::app::commands::TextMateStore;

const fs::path kNodeModules = TARN_SOURCE_DIR "/third_party/node_modules";

std::vector<tarn::textmate::ThemeSettingPayload> dark_plus() {
  std::vector<tarn::textmate::ThemeSettingPayload> out;
  auto text = tarn::read_whole_file(kNodeModules / "tm-themes/themes/dark-plus.json");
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
  c.documents.push_back(std::move(lines));
}

Corpus corpus_of(const std::string& which) {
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
    add_file(c, kNodeModules / "tm-grammars/index.d.ts");
  } else if (which == "javascript") {
    add_file(c, kNodeModules / "tm-grammars/index.js");
  } else if (which == "json") {
    add_file(c, kNodeModules / "tm-grammars/grammars/typescript.json");
  } else if (which == "rust") {
    const fs::path reg = "/usr/share/cargo/registry";
    if (fs::is_directory(reg))
      for (const auto& crate : fs::directory_iterator(reg))
        if (crate.path().filename().string().starts_with("regex-") ||
            crate.path().filename().string().starts_with("syn-")) {
          for (const auto& e : fs::recursive_directory_iterator(crate.path()))
            if (e.path().extension() == ".rs")
              add_file(c, e.path());
          break;
        }
  }
  return c;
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
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<TextMateStore>();
    (void)store->update_theme(theme, std::nullopt);
    if (!cold) {
      (void)store->load_grammar(scope, json, 1, std::nullopt, std::nullopt);
      tokenize_all(*store, scope, c); // warm-up pass: compiled rules and lists in place
    }
    state.ResumeTiming();
    if (cold)
      (void)store->load_grammar(scope, json, 1, std::nullopt, std::nullopt);
    tokenize_all(*store, scope, c);
    state.PauseTiming();
    store.reset(); // state ids and stacks are not part of the measure
    state.ResumeTiming();
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(c.lines) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(c.bytes) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

#define TEXTMATE_BENCH(name, corpus, grammar, scope)                                               \
  void BM_##name##_cold(benchmark::State& s) {                                                     \
    run(s, corpus, grammar, scope, true);                                                          \
  }                                                                                                \
  void BM_##name##_warm(benchmark::State& s) {                                                     \
    run(s, corpus, grammar, scope, false);                                                         \
  }                                                                                                \
  BENCHMARK(BM_##name##_cold)->Unit(benchmark::kMillisecond)->Iterations(3);                       \
  BENCHMARK(BM_##name##_warm)->Unit(benchmark::kMillisecond)->Iterations(3)

TEXTMATE_BENCH(python_stdlib, "python", "python", "source.python");
TEXTMATE_BENCH(typescript_decls, "typescript", "typescript", "source.ts");
TEXTMATE_BENCH(javascript, "javascript", "javascript", "source.js");
TEXTMATE_BENCH(json_grammar, "json", "json", "source.json");
TEXTMATE_BENCH(rust_crate, "rust", "rust", "source.rust");

} // namespace

BENCHMARK_MAIN();
