// Git commands through the headless driver, each against plain git doing the same work in the
// same run. Fixtures are generated once in a temporary folder:
//  - status: the work tree named by TARN_GIT_BENCH_TREE (for example Debian's linux-source-6.1
//    unpacked and committed, with 2 000 files modified and 500 untracked), else a generated tree
//    of 75 000 files with the same numbers of modified and untracked files;
//  - history: 100 000 commits from git fast-import over a 10 000-file tree;
//  - blame: a 20 000-line file changed by 2 000 commits;
//  - fetch: 16 concurrent git_fetch calls against git daemon on 127.0.0.1 serving a
//    50 000-commit repository, while git_status calls and plain git doing the same runs are
//    timed alongside; once with the load on CPUs of its own, once sharing every CPU.
// Goal: the commands within 1.1x of plain git, and status latency under fetch load within 1.1x
// of its idle latency (git never holds the runtime's workers).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <thread>

#include "driver.hpp"
#include "scratch.hpp"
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
  std::unique_ptr<Driver> driver;

  World() {
    setenv("HOME", root.path().c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    write(root / ".gitconfig", "[user]\n\tname = B\n\temail = b@x\n[init]\n\tdefaultBranch = main\n"
                               "[gc]\n\tauto = 0\n");
    driver = std::make_unique<Driver>(driver_options());
  }
  ~World() { driver.reset(); }

  DriverOptions driver_options() const {
    DriverOptions o;
    o.env = {{"HOME", root.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    return o;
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
    for (int i = 0; i < 16; ++i) {
      auto f = root / ("fetch" + std::to_string(i));
      fs::create_directories(f);
      git(f, {"init", "-q"});
      git(f, {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
      fetchers.push_back(f);
    }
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

// ---- Status latency under fetch load

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// The CPUs this process may use, split in two: the first two run the measured side (the core,
// its status children, the plain-git control), the others run the load.
struct CpuSplit {
  cpu_set_t quiet, load;
  bool ok = false;
};
CpuSplit split_cpus() {
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  CpuSplit s;
  CPU_ZERO(&s.quiet);
  CPU_ZERO(&s.load);
  int n = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all))
      CPU_SET(c, n++ < 2 ? &s.quiet : &s.load);
  s.ok = n >= 4;
  return s;
}
std::string cpu_list(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set))
      out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// Keeps the calling thread, and so every process and thread it starts, on `set` while in scope.
class PinThread {
public:
  explicit PinThread(const cpu_set_t& set) {
    sched_getaffinity(0, sizeof old_, &old_);
    sched_setaffinity(0, sizeof set, &set);
  }
  ~PinThread() { sched_setaffinity(0, sizeof old_, &old_); }
  PinThread(const PinThread&) = delete;
  PinThread& operator=(const PinThread&) = delete;

private:
  cpu_set_t old_;
};

// git daemon on 127.0.0.1 serving `base`. Given `load`, it runs there at the lowest priority, as
// the remote machine it stands for would: its upload-pack and pack-objects are not ours.
class Daemon {
public:
  Daemon(const fs::path& base, const cpu_set_t* load) {
    port_ = tarn::test::free_port();
    tarn::process::Command c{.program = "git",
                             .stdout_mode = tarn::process::Stdio::null,
                             .stderr_mode = tarn::process::Stdio::null};
    if (load)
      c = {.program = "nice",
           .args = {"-n", "19", "taskset", "-c", cpu_list(*load), "git"},
           .stdout_mode = tarn::process::Stdio::null,
           .stderr_mode = tarn::process::Stdio::null};
    c.args.insert(c.args.end(),
                  {"daemon", "--reuseaddr", "--base-path=" + base.string(), "--export-all",
                   "--listen=127.0.0.1", "--port=" + std::to_string(port_), base.string()});
    auto child = tarn::process::Child::spawn(c);
    if (!child) {
      std::fprintf(stderr, "cannot start git daemon\n");
      std::abort();
    }
    child_.emplace(std::move(*child));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 200; ++i) { // until it listens
      int s = socket(AF_INET, SOCK_STREAM, 0);
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      const bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (up)
        break;
      usleep(50000);
    }
  }
  ~Daemon() {
    (void)child_->kill_tree();
    child_->wait();
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  std::string url(const std::string& name) const {
    return "git://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

private:
  int port_ = 0;
  std::optional<tarn::process::Child> child_;
};

// Moves every `git fetch` the core runs, and all it starts (index-pack), onto the load CPUs at
// the lowest priority: that work is the load, not the measured side. Polls until destroyed.
class Herder {
public:
  Herder(pid_t core, const cpu_set_t& load)
      : thread_([this, core, load] {
          sched_setaffinity(0, sizeof load, &load); // the herder is load too
          while (!stop_) {
            std::vector<pid_t> todo;
            for (pid_t c : children(core))
              if (is_fetch(c))
                todo.push_back(c);
            while (!todo.empty()) {
              const pid_t p = todo.back();
              todo.pop_back();
              demote(p, load);
              for (pid_t c : children(p))
                todo.push_back(c);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~Herder() {
    stop_ = true;
    thread_.join();
  }
  Herder(const Herder&) = delete;
  Herder& operator=(const Herder&) = delete;

private:
  // A /proc file read with plain calls: the process may end at any moment.
  static std::string proc_read(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }
  static std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::string list = proc_read(it->path() / "children");
      for (const char* p = list.c_str(); *p;) {
        char* next;
        const long c = std::strtol(p, &next, 10);
        if (next == p)
          break;
        out.push_back(static_cast<pid_t>(c));
        p = next;
      }
    }
    return out;
  }
  static bool is_fetch(pid_t pid) {
    return proc_read("/proc/" + std::to_string(pid) + "/cmdline")
        .starts_with(std::string_view("git\0fetch\0", 10));
  }
  static void demote(pid_t pid, const cpu_set_t& load) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
      const pid_t tid = std::atoi(it->path().filename().c_str());
      sched_setaffinity(tid, sizeof load, &load);
      setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Latencies of one status of the small repository through the core's git_status, and of the
// same two git runs started directly, taken in turns so both see the same moment of the load.
struct Samples {
  std::vector<double> ours, plain;

  void take(Driver& d, const tarn::json::Value& args, const fs::path& repo) {
    auto ours_once = [&] {
      const auto t0 = Clock::now();
      if (!d.call("git_status", args)) {
        std::fprintf(stderr, "git_status failed\n");
        std::abort();
      }
      ours.push_back(Ms(Clock::now() - t0).count());
    };
    auto plain_once = [&] {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}));
      benchmark::DoNotOptimize(git(repo, {"status", "--porcelain=v2", "-uall"}));
      plain.push_back(Ms(Clock::now() - t0).count());
    };
    if (ours.size() % 2) {
      plain_once();
      ours_once();
    } else {
      ours_once();
      plain_once();
    }
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Status latency on a small repository, idle and while 16 git_fetch calls each move the whole
// 50 000-commit history from git daemon, with plain git doing the same runs alongside as the
// control. isolated:1 keeps the load (the daemon, the fetches and their index-pack) on CPUs of
// its own at the lowest priority, the measured side on two others, so any rise left is the
// core's own; isolated:0 lets everything compete for every CPU. Medians of the samples; the
// rise is loaded over idle.
void BM_StatusUnderFetchLoad(benchmark::State& state) {
  const bool isolated = state.range(0) != 0;
  auto& w = world();
  const auto& fetch_repos = fetchers();
  const CpuSplit cpus = split_cpus();
  if (isolated && !cpus.ok) {
    state.SkipWithError("needs at least 4 CPUs");
    return;
  }
  std::optional<PinThread> pin;
  if (isolated)
    pin.emplace(cpus.quiet);
  Driver d(w.driver_options()); // started pinned: every thread and child of it stays there
  Daemon daemon(w.daemon_base, isolated ? &cpus.load : nullptr);
  for (const auto& f : fetch_repos)
    git(f, {"config", "remote.origin.url", daemon.url("served")});
  const auto args = path_args(w.small_repo);
  Samples idle, loaded;
  for (int i = 0; i < 5; ++i) // warm up
    idle.take(d, args, w.small_repo);
  idle = {};
  for (auto _ : state) {
    for (int i = 0; i < 30; ++i)
      idle.take(d, args, w.small_repo);
    std::vector<std::uint64_t> fetches;
    {
      std::optional<Herder> herder;
      if (isolated)
        herder.emplace(d.pid(), cpus.load);
      for (const auto& f : fetch_repos) { // empty again, so each fetch moves the whole history
        fs::remove_all(f / ".git/objects/pack");
        fs::create_directories(f / ".git/objects/pack");
        fs::remove_all(f / ".git/refs/remotes");
        fs::remove(f / ".git/packed-refs");
        fetches.push_back(d.send("git_fetch", path_args(f)));
      }
      // Samples only while all 16 fetches still run.
      auto running = [&] {
        for (auto id : d.answer_order())
          if (std::find(fetches.begin(), fetches.end(), id) != fetches.end())
            return false;
        return true;
      };
      while (running())
        loaded.take(d, args, w.small_repo);
      for (auto id : fetches)
        if (auto r = d.wait_answer(id); !r) {
          state.SkipWithError(("git_fetch failed: " + r.error()).c_str());
          return;
        }
    }
  }
  const double oi = median(idle.ours), ol = median(loaded.ours);
  const double pi = median(idle.plain), pl = median(loaded.plain);
  state.counters["ours_idle_ms"] = oi;
  state.counters["ours_load_ms"] = ol;
  state.counters["ours_rise"] = ol / oi;
  state.counters["git_idle_ms"] = pi;
  state.counters["git_load_ms"] = pl;
  state.counters["git_rise"] = pl / pi;
  state.counters["rise_over_git"] = (ol / oi) / (pl / pi);
  state.counters["samples"] = static_cast<double>(loaded.ours.size());
  double load[3] = {};
  getloadavg(load, 3);
  std::printf(
      "status under 16 fetches (%s): git_status %.1f -> %.1f ms = %.2fx idle; plain git "
      "%.1f -> %.1f ms = %.2fx; ours over plain %.2fx (%zu loaded samples; load average %.1f "
      "%.1f %.1f)\n",
      isolated ? "load on its own CPUs" : "shared CPUs", oi, ol, ol / oi, pi, pl, pl / pi,
      (ol / oi) / (pl / pi), loaded.ours.size(), load[0], load[1], load[2]);
}
BENCHMARK(BM_StatusUnderFetchLoad)
    ->ArgName("isolated")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

} // namespace

BENCHMARK_MAIN();
