// Workspace content search against ripgrep on a large real tree, in the same run: literal,
// case-insensitive and regular-expression searches; and the cost cases, on small generated trees
// that make a backtracking matcher, a naive literal finder, a whole-file binary test or a
// backtracking glob work per line or per path (these always run). Each iteration times our
// run_search (the benchmark's manual time) and then ripgrep with equivalent flags (counter
// "rg_ms"); "ratio" is ours over ripgrep's, averaged over the iterations. The first iteration warms
// the page cache.
//
// The tree: TARN_SEARCH_BENCH_TREE (default /tmp/search-linux/linux-source-6.1), for example
// Debian's linux-source-6.1 unpacked and `git init`-ed so its ignore files apply. Debian's
// top-level .gitignore ends with "/*" and "!/debian/" (its packaging ignores everything at the
// top); delete those two lines, or both tools find nothing. Without the tree the benchmarks are
// skipped. TARN_SEARCH_BENCH_COLD=1 adds cold-cache runs (drops the page cache
// before every timed search; needs root).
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

#include "tarn/terminal/find.hpp"
#include "tarn/workspace/search/content_search.hpp"

namespace {

namespace ws = tarn::workspace;
using Clock = std::chrono::steady_clock;

std::string tree() {
  const char* env = std::getenv("TARN_SEARCH_BENCH_TREE");
  return env && *env ? env : "/tmp/search-linux/linux-source-6.1";
}

bool drop_caches() {
  ::sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  if (!f)
    return false;
  f << "3\n";
  return static_cast<bool>(f.flush());
}

// Runs ripgrep with its output drained through a pipe; gives the number of output lines.
std::size_t run_rg(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0)
    return 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::size_t lines = 0;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
    for (ssize_t i = 0; i < n; ++i)
      lines += buf[i] == '\n';
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return lines;
}

struct Case {
  const char* name;
  const char* pattern;
  bool is_regex;
  bool case_sensitive;
};

void search_vs_rg(benchmark::State& state, Case c, bool cold) {
  const std::string root = tree();
  if (!std::filesystem::is_directory(root)) {
    state.SkipWithError(("no tree at " + root + " (set TARN_SEARCH_BENCH_TREE)").c_str());
    return;
  }
  if (std::system("rg --version > /dev/null 2>&1") != 0) {
    state.SkipWithError("ripgrep is not installed");
    return;
  }
  if (cold && !drop_caches()) {
    state.SkipWithError("cannot drop the page cache");
    return;
  }
  ws::SearchQuery q{std::nullopt, c.pattern, c.is_regex, c.case_sensitive, false};
  ws::SearchOptions o;
  o.max_results = 100000000; // every match, as ripgrep reports every match
  std::vector<std::string> rg = {
      "rg",           "--no-config", "--hidden",       "-E",
      "none",         "--crlf",      "--max-filesize", "5242880",
      "--no-heading", "-n",          "--column",       c.case_sensitive ? "-s" : "-i"};
  if (!c.is_regex)
    rg.push_back("-F");
  rg.insert(rg.end(), {"-e", c.pattern, "--", root});

  if (!cold) { // warm both
    benchmark::DoNotOptimize(ws::run_search(root, q, o));
    run_rg(rg);
  }
  double ours_total = 0, rg_total = 0;
  std::size_t matches = 0, rg_lines = 0;
  for (auto _ : state) {
    if (cold)
      drop_caches();
    auto t0 = Clock::now();
    auto r = ws::run_search(root, q, o);
    auto t1 = Clock::now();
    matches = r ? r->size() : 0;
    if (cold)
      drop_caches();
    auto t2 = Clock::now();
    rg_lines = run_rg(rg);
    auto t3 = Clock::now();
    double ours = std::chrono::duration<double>(t1 - t0).count();
    double theirs = std::chrono::duration<double>(t3 - t2).count();
    ours_total += ours;
    rg_total += theirs;
    state.SetIterationTime(ours);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rg_ms"] = rg_total / n * 1000.0;
  state.counters["ratio"] = rg_total > 0 ? ours_total / rg_total : 0;
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["rg_lines"] = static_cast<double>(rg_lines);
}

const Case kCases[] = {
    {"literal", "kmalloc_array", false, true},
    {"literal_common", "EXPORT_SYMBOL_GPL", false, true},
    {"case_insensitive", "kmalloc_array", false, false},
    {"regex", "pci_\\w+_config_\\w+", true, true},
    {"regex_case_insensitive", "spin_lock_\\w*irq", true, false},
};

// ---- Cost cases ----

// A generated tree in a temporary folder, removed at the end.
class CostTree {
public:
  CostTree() {
    char dir[] = "/tmp/tarn-search-cost-XXXXXX";
    path_ = ::mkdtemp(dir) ? dir : "";
  }
  ~CostTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void write(const std::string& rel, const std::string& content) const {
    const auto p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

private:
  std::string path_;
};

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += piece;
  return out;
}

struct CostCase {
  const char* name;
  void (*build)(const CostTree&);
  ws::SearchQuery query;
  std::vector<std::string> include; // include_patterns
  std::vector<std::string> rg_flags;
  bool terminal = false; // the terminal's find over the file "rows.txt" instead of run_search
};

void cost_vs_rg(benchmark::State& state, const CostCase& c) {
  if (std::system("rg --version > /dev/null 2>&1") != 0) {
    state.SkipWithError("ripgrep is not installed");
    return;
  }
  const CostTree tree;
  c.build(tree);
  std::string rows;
  if (c.terminal) {
    std::ifstream in(tree.path() + "/rows.txt", std::ios::binary);
    rows.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ws::SearchOptions o;
  o.max_results = 100000000;
  o.max_file_size = 64 << 20;
  o.include_patterns = c.include;
  std::vector<std::string> rg = {"rg",  "--no-config",  "--hidden", "--max-filesize",
                                 "64M", "--no-heading", "-n",       "--column"};
  rg.insert(rg.end(), c.rg_flags.begin(), c.rg_flags.end());
  rg.insert(rg.end(), {"-e", c.query.pattern, "--", tree.path()});
  double ours_total = 0, rg_total = 0;
  std::size_t matches = 0, rg_lines = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (c.terminal) {
      tarn::terminal::FindOptions fo{c.query.case_sensitive, c.query.is_regex, c.query.whole_word};
      matches = tarn::terminal::find_in_buffer_text(rows, c.query.pattern, fo).size();
    } else {
      auto r = ws::run_search(tree.path(), c.query, o);
      matches = r ? r->size() : 0;
    }
    auto t1 = Clock::now();
    rg_lines = run_rg(rg);
    auto t2 = Clock::now();
    ours_total += std::chrono::duration<double>(t1 - t0).count();
    rg_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["rg_ms"] = rg_total / static_cast<double>(state.iterations()) * 1000.0;
  state.counters["ratio"] = rg_total > 0 ? ours_total / rg_total : 0;
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["rg_lines"] = static_cast<double>(rg_lines);
}

const std::string kSentence = "the quick brown fox jumps over the lazy dog again;\n";

// A query of the cost cases. Built by a call: gcc 12 at -O3 reports the pattern of a query
// written as a nested brace list in the table as uninitialised (a false report).
ws::SearchQuery query(std::string pattern, bool is_regex, bool case_sensitive) {
  ws::SearchQuery q;
  q.pattern = std::move(pattern);
  q.is_regex = is_regex;
  q.case_sensitive = case_sensitive;
  return q;
}

const std::vector<CostCase>& cost_cases() {
  static const std::vector<CostCase> cases = {
      {"nested_repeat_no_match",
       [](const CostTree& t) { t.write("lines.txt", repeat(kSentence, 3000)); },
       query("^(\\w+\\s?)*$", true, true),
       {},
       {"-s"}},
      {"alternation_under_star",
       [](const CostTree& t) { t.write("a.txt", repeat(std::string(200, 'a') + "\n", 5)); },
       query("(a|a)*c|a", true, true),
       {},
       {"-s"}},
      {"terminal_find_nested_repeat",
       [](const CostTree& t) { t.write("rows.txt", repeat(kSentence, 2000)); },
       query("^(\\w+\\s?)*$", true, true),
       {},
       {"-s"},
       true},
      {"caseless_repeated_literal",
       [](const CostTree& t) { t.write("z.txt", repeat(std::string(4000, 'z') + "\n", 1000)); },
       query(std::string(3000, 'z') + "y", false, false),
       {},
       {"-i", "-F"}},
      {"binary_files_nul_first",
       [](const CostTree& t) {
         std::string big(4 << 20, 'x');
         big[0] = '\0';
         for (int i = 0; i < 40; ++i)
           t.write("bin" + std::to_string(i) + ".dat", big);
       },
       query("hello", false, true),
       {},
       {"-s", "-F"}},
      {"glob_many_stars",
       [](const CostTree& t) {
         for (int i = 0; i < 300; ++i)
           t.write(std::string(40, 'a') + "/" + std::to_string(i) + "b", "hello\n");
       },
       query("hello", false, true),
       {"*a*a*a*a*a*a*a*a*a*a*a*b"},
       {"-s", "-F", "-g", "*a*a*a*a*a*a*a*a*a*a*a*b"}},
  };
  return cases;
}

// Registers the searches when their tree and ripgrep are there; otherwise says why they are
// skipped.
bool register_searches() {
  for (const CostCase& c : cost_cases())
    benchmark::RegisterBenchmark((std::string("BM_SearchCost/") + c.name).c_str(),
                                 [&c](benchmark::State& s) { cost_vs_rg(s, c); })
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  const std::string root = tree();
  if (!std::filesystem::is_directory(root)) {
    std::fprintf(stderr,
                 "search-bench: Linux-tree rows skipped: no tree at %s (set "
                 "TARN_SEARCH_BENCH_TREE; the comment "
                 "at the top of bench/search_bench.cpp says how to make one)\n",
                 root.c_str());
    return true;
  }
  if (std::system("rg --version > /dev/null 2>&1") != 0) {
    std::fprintf(stderr, "search-bench: Linux-tree rows skipped: ripgrep is not installed\n");
    return true;
  }
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark((std::string("BM_SearchWarm/") + c.name).c_str(),
                                 [c](benchmark::State& s) { search_vs_rg(s, c, false); })
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
  }
  const char* cold = std::getenv("TARN_SEARCH_BENCH_COLD");
  if (cold && std::string(cold) == "1")
    for (const Case& c : kCases)
      benchmark::RegisterBenchmark((std::string("BM_SearchCold/") + c.name).c_str(),
                                   [c](benchmark::State& s) { search_vs_rg(s, c, true); })
          ->UseManualTime()
          ->Iterations(2)
          ->Unit(benchmark::kMillisecond);
  return true;
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  if (register_searches())
    benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
