// Git commands through the headless driver, each against plain git doing the same work in the
// same run. Fixtures are generated once in a temporary folder:
//  - status: the work tree named by TARN_GIT_BENCH_TREE (for example Debian's linux-source-6.1
//    unpacked and committed, with 2 000 files modified and 500 untracked), else a generated tree
//    of 75 000 files with the same numbers of modified and untracked files;
//  - history: 100 000 commits from git fast-import over a 10 000-file tree;
//  - blame: a 20 000-line file changed by 2 000 commits;
//  - fetch: 16 concurrent git_fetch calls against git daemon on 127.0.0.1 serving a
//    50 000-commit repository, while git_status calls are timed alongside.
// Goal: the commands within 1.1x of plain git, and status latency under fetch load within 1.1x
// of its idle latency (git never holds the runtime's workers).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "driver.hpp"
#include "tarn/json/value.hpp"
#include "tarn/process/process.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::test::Driver;
using tarn::test::DriverOptions;
using tarn::test::TempDir;

std::string git(const fs::path& dir, std::vector<std::string> args, const std::string& input = {}) {
  tarn::process::Command c{.program = "git", .args = std::move(args), .cwd = dir.string()};
  if (!input.empty())
    c.stdin_mode = tarn::process::Stdio::pipe;
  auto r = tarn::process::run(c, {.input = input});
  if (!r || !r->status || !r->status->success()) {
    std::fprintf(stderr, "git failed in %s: %s\n", dir.c_str(), r ? r->stderr_bytes.c_str() : "");
    std::abort();
  }
  return r->stdout_bytes;
}

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

std::string blob(const std::string& s) {
  return "data " + std::to_string(s.size()) + "\n" + s;
}

struct World {
  TempDir root;
  fs::path status_repo, history_repo, blame_repo, served, daemon_base, small_repo;
  std::vector<fs::path> fetchers;
  int daemon_port = 0;
  pid_t daemon_pid = -1;
  std::unique_ptr<Driver> driver;

  World() {
    setenv("HOME", root.path().c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    write(root / ".gitconfig", "[user]\n\tname = B\n\temail = b@x\n[init]\n\tdefaultBranch = main\n"
                               "[gc]\n\tauto = 0\n");
    DriverOptions o;
    o.env = {{"HOME", root.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    driver = std::make_unique<Driver>(o);
  }
  ~World() {
    driver.reset();
    if (daemon_pid > 0) {
      kill(daemon_pid, SIGTERM);
      waitpid(daemon_pid, nullptr, 0);
    }
  }

  void make_status_repo() {
    if (const char* tree = std::getenv("TARN_GIT_BENCH_TREE")) {
      status_repo = tree;
      return;
    }
    status_repo = root / "tree";
    fs::create_directories(status_repo);
    git(status_repo, {"init", "-q"});
    for (int i = 0; i < 75000; ++i)
      write(status_repo / ("d" + std::to_string(i % 300)) / ("s" + std::to_string(i % 7)) /
                ("f" + std::to_string(i) + ".c"),
            "int f" + std::to_string(i) + ";\n");
    git(status_repo, {"add", "-A"});
    git(status_repo, {"commit", "-qm", "tree"});
    for (int i = 0; i < 75000; i += 37) // about 2 000 modified
      write(status_repo / ("d" + std::to_string(i % 300)) / ("s" + std::to_string(i % 7)) /
                ("f" + std::to_string(i) + ".c"),
            "int changed;\n");
    for (int i = 0; i < 500; ++i)
      write(status_repo / "new" / ("u" + std::to_string(i)), "u\n");
    git(status_repo, {"status", "--porcelain=v2", "-uall"}); // warm the index and the cache
  }

  // A linear history of `commits` commits, each changing one of `files` files.
  void make_history(const fs::path& repo, int commits, int files) {
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    std::string s;
    for (int i = 1; i <= commits; ++i) {
      s += "commit refs/heads/main\nmark :" + std::to_string(i) + "\n";
      s += "committer C <c@x> " + std::to_string(1600000000 + i) + " +0000\n";
      s += blob("change " + std::to_string(i) + "\n");
      if (i > 1)
        s += "from :" + std::to_string(i - 1) + "\n";
      if (i == 1)
        for (int f = 0; f < files; ++f)
          s += "M 644 inline f" + std::to_string(f) + "\n" + blob("start\n");
      s += "M 644 inline f" + std::to_string(i % files) + "\n" +
           blob("line a " + std::to_string(i) + "\nline b\n");
      s += "\n";
    }
    git(repo, {"fast-import", "--quiet"}, s);
    git(repo, {"checkout", "-q", "main"});
  }

  void make_blame() {
    blame_repo = root / "blame";
    fs::create_directories(blame_repo);
    git(blame_repo, {"init", "-q"});
    std::vector<std::string> lines(20000);
    for (int k = 0; k < 20000; ++k)
      lines[k] = "l" + std::to_string(k);
    std::string s;
    for (int i = 1; i <= 2000; ++i) {
      for (int k = (i * 7919) % 20000, n = 0; n < 10; ++n, k = (k + 997) % 20000)
        lines[k] = "l" + std::to_string(k) + "v" + std::to_string(i);
      std::string content;
      for (const auto& l : lines)
        content += l + "\n";
      s += "commit refs/heads/main\nmark :" + std::to_string(i) + "\n";
      s += "author A" + std::to_string(i % 13) + " <a@x> " + std::to_string(1600000000 + i) +
           " +0000\ncommitter C <c@x> " + std::to_string(1600000000 + i) + " +0000\n";
      s += blob("edit " + std::to_string(i) + "\n");
      if (i > 1)
        s += "from :" + std::to_string(i - 1) + "\n";
      s += "M 644 inline big.txt\n" + blob(content) + "\n";
    }
    git(blame_repo, {"fast-import", "--quiet"}, s);
    git(blame_repo, {"checkout", "-q", "main"});
  }

  void make_served() {
    small_repo = root / "small";
    fs::create_directories(small_repo);
    git(small_repo, {"init", "-q"});
    for (int i = 0; i < 100; ++i)
      write(small_repo / ("f" + std::to_string(i)), "x\n");
    git(small_repo, {"add", "-A"});
    git(small_repo, {"commit", "-qm", "small"});
    daemon_base = root / "srv";
    make_history(served = daemon_base / "served", 50000, 1000);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    daemon_port = ntohs(a.sin_port);
    tarn::process::Command c{.program = "git",
                             .args = {"daemon", "--reuseaddr",
                                      "--base-path=" + daemon_base.string(), "--export-all",
                                      "--listen=127.0.0.1", "--port=" + std::to_string(daemon_port),
                                      daemon_base.string()},
                             .stdout_mode = tarn::process::Stdio::null,
                             .stderr_mode = tarn::process::Stdio::null};
    auto child = tarn::process::Child::spawn(c);
    daemon_pid = child ? child->pid() : -1;
    // Leave the daemon to run: the world stops it by pid. The handle's reaper collects it.
    for (int i = 0; i < 16; ++i) {
      auto f = root / ("fetch" + std::to_string(i));
      fs::create_directories(f);
      git(f, {"init", "-q"});
      git(f, {"remote", "add", "origin",
              "git://127.0.0.1:" + std::to_string(daemon_port) + "/served"});
      fetchers.push_back(f);
    }
    sleep(1);
  }
};

World& world() {
  static World w;
  return w;
}

// Each fixture is made on first use, so a filtered run builds only what it measures.
const fs::path& status_repo() {
  auto& w = world();
  if (w.status_repo.empty())
    w.make_status_repo();
  return w.status_repo;
}
const fs::path& history_repo() {
  auto& w = world();
  if (w.history_repo.empty())
    w.make_history(w.history_repo = w.root / "history", 100000, 10000);
  return w.history_repo;
}
const fs::path& blame_repo() {
  auto& w = world();
  if (w.blame_repo.empty())
    w.make_blame();
  return w.blame_repo;
}
const std::vector<fs::path>& fetchers() {
  auto& w = world();
  if (w.fetchers.empty())
    w.make_served();
  return w.fetchers;
}

tarn::json::Value path_args(const fs::path& p, std::optional<unsigned> limit = {},
                            const char* file = nullptr) {
  tarn::json::Object o;
  o.emplace("path", p.string());
  if (limit)
    o.emplace("limit", *limit);
  if (file)
    o.emplace("file", file);
  return o;
}

void call_ok(benchmark::State& state, const std::string& cmd, const tarn::json::Value& args) {
  auto r = world().driver->call(cmd, args);
  if (!r)
    state.SkipWithError(r.error().c_str());
  benchmark::DoNotOptimize(r);
}

void BM_StatusTarn(benchmark::State& state) {
  const auto args = path_args(status_repo());
  for (auto _ : state)
    call_ok(state, "git_status", args);
}
void BM_StatusGit(benchmark::State& state) {
  const auto& repo = status_repo();
  for (auto _ : state) {
    benchmark::DoNotOptimize(git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}));
    benchmark::DoNotOptimize(git(repo, {"status", "--porcelain=v2", "-uall"}));
  }
}
// 16 status calls in flight at once.
void BM_Status16Concurrent(benchmark::State& state) {
  auto& d = *world().driver;
  const auto args = path_args(status_repo());
  for (auto _ : state) {
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 16; ++i)
      ids.push_back(d.send("git_status", args));
    for (auto id : ids)
      benchmark::DoNotOptimize(d.wait_answer(id));
  }
}
BENCHMARK(BM_StatusTarn)->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_StatusGit)->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_Status16Concurrent)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LogGraphTarn(benchmark::State& state) {
  const auto args = path_args(history_repo(), 10000);
  for (auto _ : state)
    call_ok(state, "git_log_graph", args);
}
void BM_LogGraphGit(benchmark::State& state) {
  const auto& repo = history_repo();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        git(repo, {"log", "--format=%H%n%P%n%s%n%an%n%ae%n%aI", "--shortstat", "-10000"}));
}
BENCHMARK(BM_LogGraphTarn)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_LogGraphGit)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_BlameTarn(benchmark::State& state) {
  const auto args = path_args(blame_repo(), {}, "big.txt");
  for (auto _ : state)
    call_ok(state, "git_blame", args);
}
void BM_BlameGit(benchmark::State& state) {
  const auto& repo = blame_repo();
  for (auto _ : state)
    benchmark::DoNotOptimize(git(repo, {"blame", "--porcelain", "--", "big.txt"}));
}
BENCHMARK(BM_BlameTarn)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_BlameGit)->Unit(benchmark::kMillisecond)->MinTime(3);

// Status latency on a small repository, idle and while 16 fetches of the served history run.
void status_latency(benchmark::State& state, bool with_fetches) {
  auto& d = *world().driver;
  const auto& fetch_repos = fetchers();
  const auto& small = world().small_repo;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::uint64_t> fetches;
    if (with_fetches) {
      for (const auto& f : fetch_repos) { // empty again, so each fetch moves the whole history
        fs::remove_all(f / ".git/objects/pack");
        fs::create_directories(f / ".git/objects/pack");
        fs::remove_all(f / ".git/refs/remotes");
        fs::remove(f / ".git/packed-refs");
        fetches.push_back(d.send("git_fetch", path_args(f)));
      }
    }
    state.ResumeTiming();
    for (int i = 0; i < 10; ++i)
      call_ok(state, "git_status", path_args(small));
    state.PauseTiming();
    for (auto id : fetches)
      benchmark::DoNotOptimize(d.wait_answer(id));
    state.ResumeTiming();
  }
}
void BM_StatusLatencyIdle(benchmark::State& state) {
  status_latency(state, false);
}
void BM_StatusLatencyWhileFetching(benchmark::State& state) {
  status_latency(state, true);
}
BENCHMARK(BM_StatusLatencyIdle)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StatusLatencyWhileFetching)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
