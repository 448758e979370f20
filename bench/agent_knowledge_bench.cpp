// The agent's knowledge tools against peers in the same run.
//
// search_text: the agent's workspace search (one thread, walk order, capped at 200 lines) against
// `rg -j1` with the equivalent flags, for a rare literal and a regular expression that both match
// fewer than 200 lines, so each tool walks the whole tree. The tree: TARN_AGENT_SEARCH_TREE
// (default /tmp/agent-search-linux/linux-source-6.1), Debian's linux-source-6.1 unpacked with the
// last two lines of its top-level .gitignore ("/*" and "!/debian/", its packaging's) removed, or
// both tools find nothing. Without the tree the searches are skipped. "ratio" is ours over rg's.
//
// recall and the related-facts block: 100,000 memory rows in a fresh tarn.db; ours through the
// tools against the sqlite3 shell running the same statements (traced from our connection) in one
// process, the shell's start-up measured with an empty script and taken off. "ratio" is ours over
// the shell's.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peer_shell.hpp"
#include "tarn/agent/prompt_memory.hpp"
#include "tarn/agent/tool_context.hpp"
#include "tarn/agent/tools/memory_tools.hpp"
#include "tarn/agent/tools/search_tools.hpp"
#include "tarn/memory/store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

fs::path search_tree() {
  const char* env = std::getenv("TARN_AGENT_SEARCH_TREE");
  return env && *env ? fs::path(env) : fs::path("/tmp/agent-search-linux/linux-source-6.1");
}

struct SearchCase {
  const char* name;
  const char* pattern;
  bool is_regex;
};

void BM_SearchText(benchmark::State& state, SearchCase c) {
  const fs::path root = search_tree();
  if (!fs::is_directory(root)) {
    state.SkipWithError(("no tree at " + root.string() + " (set TARN_AGENT_SEARCH_TREE)").c_str());
    return;
  }
  if (std::system("rg --version > /dev/null 2>&1") != 0) {
    state.SkipWithError("ripgrep is not installed");
    return;
  }
  tarn::agent::ToolContext ctx(root.string());
  std::string rg = "rg --no-config --hidden -n --no-heading -j1 --no-require-git "
                   "--max-filesize 2000000 -s -g '!node_modules' -g '!target' -g '!dist' "
                   "-g '!out' -g '!.next' -g '!.git' ";
  if (!c.is_regex)
    rg += "-F ";
  rg += "-e " + tarn::bench::shell_quote(c.pattern) + " -- " + tarn::bench::shell_quote(root);
  // Warm both.
  auto warm = tarn::agent::search_text_body(ctx, c.pattern, c.is_regex, true);
  const std::string rg_out = tarn::bench::shell(rg);
  double ours = 0, theirs = 0;
  std::size_t lines = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto r = tarn::agent::search_text_body(ctx, c.pattern, c.is_regex, true);
    const double s = seconds_since(t);
    lines = r ? static_cast<std::size_t>(std::count(r->begin(), r->end(), '\n')) : 0;
    t = Clock::now();
    benchmark::DoNotOptimize(tarn::bench::shell(rg));
    theirs += seconds_since(t);
    ours += s;
    state.SetIterationTime(s);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["rg_lines"] = static_cast<double>(std::count(rg_out.begin(), rg_out.end(), '\n'));
  state.counters["rg_ms"] = theirs / static_cast<double>(state.iterations()) * 1000.0;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK_CAPTURE(BM_SearchText, rare_literal, SearchCase{"rare_literal", "ENOTUNIQ", false})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchText, regex, SearchCase{"regex", "\\bkmalloc_array_node\\s*\\(", true})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// A scratch folder holding a tarn.db of 100,000 memory rows.
class MemoryRows {
public:
  MemoryRows() {
    std::string tmpl = (fs::temp_directory_path() / "tarn-bench-mem.XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
      return;
    dir_ = tmpl;
    auto store = tarn::memory::migrate(db());
    if (!store)
      return;
    // Rows written by SQL so that the triggers fill the full-text index as usual.
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 100000) "
        "INSERT INTO memories(ns,content,context,importance,pinned,created_at,updated_at) "
        "SELECT CASE i % 3 WHEN 0 THEN 'fact' WHEN 1 THEN 'lesson' ELSE 'session' END, "
        "'item ' || i || ' uses word' || (i % 211) || ' and topic' || (i % 977) || ' build', "
        "'ctx ' || (i % 50), (i % 100) / 100.0, i % 5000 = 0, 1700000000 + i, 1700000000 + i "
        "FROM n;";
    ok_ = store->connection().exec(sql).has_value();
  }
  ~MemoryRows() {
    std::error_code ec;
    if (!dir_.empty())
      fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  fs::path dir() const { return dir_; }
  fs::path db() const { return dir_ / "tarn.db"; }

private:
  fs::path dir_;
  bool ok_ = false;
};

// Keeps the listing statements themselves; the full-text module's own reads are traced too but
// run inside them.
int trace_statement(unsigned, void* ctx, void* p, void*) {
  auto* out = static_cast<std::vector<std::string>*>(ctx);
  if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p))) {
    if (std::string_view(sql).starts_with("SELECT m.id,"))
      out->push_back(sql);
    sqlite3_free(sql);
  }
  return 0;
}

double shell_seconds(const fs::path& db, const fs::path& script) {
  const auto t = Clock::now();
  tarn::bench::shell("sqlite3 " + tarn::bench::shell_quote(db) + " < " +
                     tarn::bench::shell_quote(script) + " > /dev/null");
  return seconds_since(t);
}

template <class Op> void memory_vs_shell(benchmark::State& state, Op op) {
  MemoryRows rows;
  if (!rows.ok()) {
    state.SkipWithError("cannot build the memory database");
    return;
  }
  auto opened = tarn::memory::migrate(rows.db());
  if (!opened) {
    state.SkipWithError("cannot open the memory database");
    return;
  }
  tarn::agent::ToolContext ctx(rows.dir().string());
  ctx.memory.emplace(std::move(*opened));
  std::vector<std::string> statements;
  sqlite3_trace_v2(ctx.memory->connection().raw(), SQLITE_TRACE_STMT, trace_statement, &statements);
  op(ctx);
  sqlite3_trace_v2(ctx.memory->connection().raw(), 0, nullptr, nullptr);
  constexpr int kReps = 20;
  const fs::path script = rows.dir() / "q.sql";
  const fs::path empty = rows.dir() / "empty.sql";
  {
    std::ofstream out(script);
    for (int i = 0; i < kReps; ++i)
      for (const auto& s : statements)
        out << s << ";\n";
    std::ofstream(empty) << "";
  }
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    for (int i = 0; i < kReps; ++i)
      op(ctx);
    const double s = seconds_since(t) / kReps;
    state.SetIterationTime(s);
    ours += s;
    peer += (shell_seconds(rows.db(), script) - shell_seconds(rows.db(), empty)) / kReps;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["statements"] = static_cast<double>(statements.size());
  state.counters["sqlite3_us"] = peer / n * 1e6;
  state.counters["ratio"] = ours / peer;
}

const std::string kQuery = "why does word42 break the topic17 build";

void BM_Recall100k(benchmark::State& state) {
  memory_vs_shell(state, [](tarn::agent::ToolContext& ctx) {
    benchmark::DoNotOptimize(tarn::agent::recall_tool(ctx, kQuery, std::nullopt));
  });
}
BENCHMARK(BM_Recall100k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

void BM_FactsBlock100k(benchmark::State& state) {
  memory_vs_shell(state, [](tarn::agent::ToolContext& ctx) {
    std::vector<tarn::agent::Message> conv(1);
    conv[0].role = tarn::agent::Role::system;
    tarn::agent::recall_facts(ctx, kQuery, conv);
    benchmark::DoNotOptimize(conv);
  });
}
BENCHMARK(BM_FactsBlock100k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
