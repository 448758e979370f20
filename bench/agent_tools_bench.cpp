// The agent's tools against their peers, in the same run; "ratio" is ours over the peer's time,
// averaged over the iterations (below 1.0: faster than the peer).
//  - BM_ApplyPatch: apply_unified_diff on a 100,000-line file with a 500-hunk patch made by
//    diff -u (ours reads the file and the patch and writes the result, as patch does) against
//    GNU patch. Goal: ratio <= 1.0 ("apply_ratio": the applier alone, without the file I/O;
//    "tool_ratio": the whole apply_patch tool, whose write also flushes a temporary file to disk
//    and renames it over the target, which patch does not do).
//  - BM_FindFiles: find_files "**/*.rs" (under the 600-match cap, so the whole tree is walked)
//    on Debian's linux-source-6.1 against `rg --files -g '*.rs' --hidden --no-require-git`.
//    Goal: ratio <= 1.2. The tree: TARN_AGENT_TOOLS_TREE, else
//    /tmp/agent-tools-linux/linux-source-6.1, unpacked from /usr/src/linux-source-6.1.tar.xz on
//    first use with the two lines of Debian's top-level .gitignore that ignore everything at the
//    top ("/*", "!/debian/") removed, or both tools find nothing.
//  - BM_RunCommandSpawn: 1000 x `true` through run_command_tool against a posix_spawn loop
//    (stdin /dev/null, output to pipes that are drained, waitpid).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tarn/agent/tool_context.hpp"
#include "tarn/agent/tools/command_tools.hpp"
#include "tarn/agent/tools/dispatch.hpp"
#include "tarn/agent/tools/patch.hpp"
#include "tarn/huge_pages.hpp"
#include "tarn/json/write.hpp"
#include "tarn/process/process.hpp"
#include "tarn/write_all.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// The whole file in one buffer of its size.
std::string read_in(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0)
    std::abort();
  std::string out;
  tarn::reserve_huge(out, static_cast<std::size_t>(st.st_size));
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n <= 0)
      break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  ::close(fd);
  return out;
}

// One open and write, as patch -o writes its output.
void write_out(const fs::path& p, std::string_view s) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || !tarn::write_all(fd, s))
    std::abort();
  ::close(fd);
}

// Runs a program with its output drained; its exit code (-1 when it cannot start).
int run_peer(const std::vector<std::string>& args, std::string* out = nullptr) {
  auto r = tarn::process::run(
      {.program = args[0], .args = std::vector<std::string>(args.begin() + 1, args.end())});
  if (!r || !r->status)
    return -1;
  if (out)
    *out = std::move(r->stdout_bytes);
  return r->status->code;
}

void BM_ApplyPatch(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("agent-tools-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::mt19937 rng(7);
  std::string before, after;
  for (int i = 0; i < 100'000; ++i) {
    const std::string line =
        "    value_" + std::to_string(i) + " = compute(" + std::to_string(rng() % 100000) + ");\n";
    before += line;
    // 500 edits, one every 200 lines: a replaced line and an added one.
    if (i % 200 == 100)
      after +=
          "    changed_" + std::to_string(i) + " = 0;\n    added_" + std::to_string(i) + "();\n";
    else
      after += line;
  }
  spit(dir / "a", before);
  spit(dir / "b", after);
  std::string patch;
  run_peer({"diff", "-u", (dir / "a").string(), (dir / "b").string()}, &patch);
  spit(dir / "p", patch);
  // Ours gets the patch without its final line feed: a patch ending in one keeps a blank context
  // line in its last hunk when that hunk adds lines (the applier's rule, unlike GNU patch).
  if (!patch.empty() && patch.back() == '\n')
    patch.pop_back();
  spit(dir / "p-ours", patch);
  const auto hunks = static_cast<double>(std::count(patch.begin(), patch.end(), '@')) / 4;

  tarn::agent::ToolContext context(dir.string());
  std::string args = R"({"path":"t","patch":)";
  tarn::json::write_string(args, patch);
  args += '}';

  double ours_total = 0, peer_total = 0, apply_total = 0, tool_total = 0;
  bool same = true;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::string text = read_in(dir / "a"), diff = read_in(dir / "p-ours");
    const auto t_apply = Clock::now();
    auto r = tarn::agent::apply_unified_diff(text, diff);
    apply_total += seconds_since(t_apply);
    write_out(dir / "ours", r ? r->text : "");
    const double ours = seconds_since(t0);
    t0 = Clock::now();
    run_peer({"patch", "-s", "-o", (dir / "theirs").string(), (dir / "a").string(),
              (dir / "p").string()});
    const double theirs = seconds_since(t0);
    same = same && r && r->text == after && slurp(dir / "theirs") == after;
    fs::copy_file(dir / "a", dir / "t", fs::copy_options::overwrite_existing);
    t0 = Clock::now();
    auto answer = tarn::agent::execute_agent_tool("apply_patch", args, context);
    tool_total += seconds_since(t0);
    same = same && answer && slurp(dir / "t") == after;
    ours_total += ours;
    peer_total += theirs;
    state.SetIterationTime(ours);
  }
  fs::remove_all(dir);
  if (!same)
    state.SkipWithError("results differ from the expected text");
  const double n = static_cast<double>(state.iterations());
  state.counters["hunks"] = hunks;
  state.counters["apply_ms"] = apply_total / n * 1000;
  state.counters["patch_ms"] = peer_total / n * 1000;
  state.counters["ratio"] = ours_total / peer_total;
  state.counters["apply_ratio"] = apply_total / peer_total;
  state.counters["tool_ratio"] = tool_total / peer_total;
}

fs::path linux_tree() {
  if (const char* env = std::getenv("TARN_AGENT_TOOLS_TREE"); env && *env)
    return env;
  const fs::path base = "/tmp/agent-tools-linux";
  const fs::path tree = base / "linux-source-6.1";
  if (fs::is_directory(tree))
    return tree;
  const fs::path tarball = "/usr/src/linux-source-6.1.tar.xz";
  if (!fs::exists(tarball))
    return {};
  fs::create_directories(base);
  if (run_peer({"tar", "-xJf", tarball.string(), "-C", base.string()}) != 0)
    return {};
  std::string gitignore = slurp(tree / ".gitignore");
  for (const char* line : {"\n/*\n", "\n!/debian/\n"})
    if (auto at = gitignore.find(line); at != std::string::npos)
      gitignore.erase(at + 1, std::string(line).size() - 1);
  spit(tree / ".gitignore", gitignore);
  return tree;
}

void BM_FindFiles(benchmark::State& state) {
  const fs::path tree = linux_tree();
  if (tree.empty()) {
    state.SkipWithError("linux-source-6.1 is not installed (or TARN_AGENT_TOOLS_TREE is unset)");
    return;
  }
  tarn::agent::ToolContext ctx(tree.string());
  const std::vector<std::string> rg = {"rg",   "--no-config", "--files",          "-g",
                                       "*.rs", "--hidden",    "--no-require-git", tree.string()};
  // Warm the page cache for both.
  benchmark::DoNotOptimize(
      tarn::agent::execute_agent_tool("find_files", R"({"glob":"**/*.rs"})", ctx));
  run_peer(rg);
  double ours_total = 0, peer_total = 0;
  std::size_t ours_lines = 0, rg_lines = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = tarn::agent::execute_agent_tool("find_files", R"({"glob":"**/*.rs"})", ctx);
    const double ours = seconds_since(t0);
    t0 = Clock::now();
    std::string out;
    run_peer(rg, &out);
    const double theirs = seconds_since(t0);
    ours_lines = r ? static_cast<std::size_t>(std::count(r->begin(), r->end(), '\n')) : 0;
    rg_lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    ours_total += ours;
    peer_total += theirs;
    state.SetIterationTime(ours);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["matches"] = static_cast<double>(ours_lines);
  state.counters["rg_lines"] = static_cast<double>(rg_lines);
  state.counters["rg_ms"] = peer_total / n * 1000;
  state.counters["ratio"] = ours_total / peer_total;
}

// posix_spawnp with stdin /dev/null and both outputs piped, drained and waited for.
void spawn_true_directly() {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  char prog[] = "true";
  char* argv[] = {prog, nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "true", &fa, &attr, argv, environ) != 0)
    std::abort();
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  char buf[4096];
  for (int fd : {out[0], err[0]}) {
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_RunCommandSpawn(benchmark::State& state) {
  const fs::path cwd = fs::current_path();
  double ours_total = 0, peer_total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i)
      benchmark::DoNotOptimize(tarn::agent::run_command_tool("true", {}, cwd));
    const double ours = seconds_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < 1000; ++i)
      spawn_true_directly();
    const double theirs = seconds_since(t0);
    ours_total += ours;
    peer_total += theirs;
    state.SetIterationTime(ours);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["posix_spawn_ms"] = peer_total / n * 1000;
  state.counters["ratio"] = ours_total / peer_total;
}

BENCHMARK(BM_ApplyPatch)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindFiles)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunCommandSpawn)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
