// File watching under load.
//
// The pipeline on its own: 100 000 files created in a watched tree (100 folders of 1000), by a
// child process, while the watcher, its event filter and the debounce loop (100 ms quiet period)
// turn them into batches. Reported: the time from the first change until the batch holding the
// last path arrives, the CPU time of this process (watcher, filter, loop, batch writing), and
// how many paths never arrived; generate_s is how long the child took to make the files. Variant:
// the folders are created during the run, so they must be picked up and scanned. Peer: `inotifywait
// -m -r` on the same workload (its CPU from wait4).
//
// The watch storm, through `tarn --headless`: costs that must follow the work, not the number of
// events or of idle watches.
//  - BM_WatchStopUnderWriters: four child processes rewrite the 400 files of a watched folder
//    without pause; after 2 s `watch_stop` is sent with `watch_list` right behind it. stop_s and
//    behind_s are the times until their answers. Argument patterns: that many ignore patterns
//    that match nothing, which make the event filter slower than the writers, so the watcher's
//    queue never runs dry. The writers end by themselves 10 s after the stop
//    was sent, so a stop that waits for the writers shows about 10 s.
//  - BM_WatchContinuousWrite: one child rewrites one file of a watched folder without pause for
//    10 s. rss_growth_mib is the core's largest RSS during the writes minus its RSS before them;
//    batches_during counts the batches that came while it wrote (with the default quiet period of
//    100 ms and no pause between changes there are none), batches_after those that came within 3 s
//    after it stopped.
//  - BM_IdleWatches: 400 watches of empty folders; cpu_pct is the core's CPU over 5 s in which
//    nothing changes; rss_mib and threads are the core's with the watches running,
//    rss_per_watch_kib its RSS growth from the 400 watches.
// Argument impl: 0 runs the core built here, 1 the executable named by TARN_WATCH_BENCH_BASELINE
// (an earlier build, for a before/after in one run; skipped when the variable is unset).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "driver.hpp"
#include "tarn/fswatch/watcher.hpp"
#include "tarn/workspace/watch/watch_options.hpp"
#include "tarn/workspace/watch/watch_pipeline.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ws = tarn::workspace;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr std::size_t kFiles = std::size_t{kFolders} * kFilesPerFolder;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarn-watch-bench-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string folder(const fs::path& root, int d) {
  return (root / ("d" + std::to_string(d))).string();
}
std::string file(const fs::path& root, int d, int f) {
  return folder(root, d) + "/f" + std::to_string(f) + ".txt";
}

// Creates the files (and, when asked, their folders) in a child process; answers its pid.
pid_t generate(const fs::path& root, bool make_folders) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (int d = 0; d < kFolders; ++d) {
      if (make_folders)
        mkdir(folder(root, d).c_str(), 0755);
      for (int f = 0; f < kFilesPerFolder; ++f)
        close(open(file(root, d, f).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    _exit(0);
  }
  return pid;
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double self_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpu_seconds(u);
}

// Collects the paths of every batch (the JSON text is scanned for "path" members).
struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  std::unordered_set<std::string> paths;
  std::size_t batches = 0;
  Clock::time_point last;

  void take(const std::string& json) {
    static const std::string key = "\"path\":\"";
    std::lock_guard lock(mutex);
    for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
      at += key.size();
      const auto end = json.find('"', at);
      paths.insert(json.substr(at, end - at));
      at = end;
    }
    ++batches;
    last = Clock::now();
    cv.notify_all();
  }
};

std::size_t missing(const fs::path& root, const std::unordered_set<std::string>& seen) {
  std::size_t n = 0;
  for (int d = 0; d < kFolders; ++d)
    for (int f = 0; f < kFilesPerFolder; ++f)
      n += !seen.contains(file(root, d, f));
  return n;
}

void BM_WatchPipeline(benchmark::State& state) {
  const bool new_folders = state.range(0) != 0;
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> runtime;
  for (int i = 0; i < 4; ++i)
    runtime.emplace_back([&] { io.run(); });

  for (auto _ : state) {
    TempDir t;
    if (!new_folders)
      for (int d = 0; d < kFolders; ++d)
        fs::create_directory(folder(t.path, d));
    Sink sink;
    auto handles = ws::spawn_debounce(
        io, [&](const std::string& json) { sink.take(json); }, 1, ws::kDefaultDebounceMs, false);
    auto filter = std::make_shared<ws::WatchEventFilter>(nullptr, std::nullopt, handles.sender);
    auto watcher = tarn::fswatch::Watcher::create([filter](const tarn::fswatch::Report& r) {
      if (r)
        filter->on_watcher_event(ws::WatcherChange{{ws::WatchTopKind::create}, {r->path}});
    });
    if (!watcher || !(*watcher)->add(t.path.string(), true)) {
      state.SkipWithError("cannot watch");
      return;
    }
    const double cpu0 = self_cpu();
    const auto t0 = Clock::now();
    const pid_t child = generate(t.path, new_folders);
    int status = 0;
    waitpid(child, &status, 0);
    const auto generated = Clock::now();
    {
      // Done when every file arrived, or nothing arrived for 5 s.
      std::unique_lock lock(sink.mutex);
      while (sink.paths.size() < kFiles + (new_folders ? kFolders : 0))
        if (!sink.cv.wait_for(lock, std::chrono::seconds(5), [&] {
              return sink.paths.size() >= kFiles + (new_folders ? kFolders : 0);
            }))
          break;
    }
    const double cpu = self_cpu() - cpu0;
    std::lock_guard lock(sink.mutex);
    state.SetIterationTime(std::chrono::duration<double>(sink.last - t0).count());
    state.counters["cpu_s"] = cpu;
    state.counters["generate_s"] = std::chrono::duration<double>(generated - t0).count();
    state.counters["batches"] = static_cast<double>(sink.batches);
    state.counters["lost"] = static_cast<double>(missing(t.path, sink.paths));
    handles.stop.trigger();
  }
  guard.reset();
  io.stop();
  for (auto& th : runtime)
    th.join();
}
BENCHMARK(BM_WatchPipeline)
    ->ArgName("new_folders")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The peer: inotifywait prints one line per event; its CPU comes from wait4 after it is stopped.
void BM_InotifywaitPeer(benchmark::State& state) {
  const bool new_folders = state.range(0) != 0;
  for (auto _ : state) {
    TempDir t;
    if (!new_folders)
      for (int d = 0; d < kFolders; ++d)
        fs::create_directory(folder(t.path, d));
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string root = t.path.string();
    const char* argv[] = {
        "inotifywait", "-m",   "-r",         "-q",   "-e", "create,modify,delete,move",
        "--format",    "%w%f", root.c_str(), nullptr};
    pid_t peer = -1;
    if (posix_spawnp(&peer, "inotifywait", &actions, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      state.SkipWithError("inotifywait (inotify-tools) is not installed");
      return;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // inotifywait has no readiness signal on stdout with -q; give it time to set its watches.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::unordered_set<std::string> seen;
    Clock::time_point last{};
    std::atomic<bool> reading = true;
    std::thread reader([&] {
      FILE* in = fdopen(out[0], "r");
      char line[4096];
      while (fgets(line, sizeof line, in)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n')
          s.pop_back();
        seen.insert(std::move(s));
        last = Clock::now();
      }
      fclose(in);
      reading = false;
    });
    const auto t0 = Clock::now();
    const pid_t child = generate(t.path, new_folders);
    int status = 0;
    waitpid(child, &status, 0);
    const auto generated = Clock::now();
    // Let it drain: stop once nothing new came for 5 s.
    for (auto before = std::size_t{0};;) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      const auto now = seen.size(); // read racily; only a progress probe
      if (now == before)
        break;
      before = now;
    }
    kill(peer, SIGTERM);
    rusage u{};
    wait4(peer, &status, 0, &u);
    reader.join();
    state.SetIterationTime(std::chrono::duration<double>(last - t0).count());
    state.counters["cpu_s"] = cpu_seconds(u);
    state.counters["generate_s"] = std::chrono::duration<double>(generated - t0).count();
    state.counters["lost"] = static_cast<double>(missing(t.path, seen));
  }
}
BENCHMARK(BM_InotifywaitPeer)
    ->ArgName("new_folders")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- The watch storm through the headless core ----

// Options that run the core under test: this build's, or the baseline executable.
std::optional<tarn::test::DriverOptions> core_options(benchmark::State& state) {
  tarn::test::DriverOptions o;
  if (state.range(0) == 0)
    return o;
  const char* baseline = std::getenv("TARN_WATCH_BENCH_BASELINE");
  if (!baseline || !*baseline)
    return std::nullopt;
  // The launcher gets this build's command line; it drops the executable and runs the baseline.
  o.launcher = {"sh", "-c", "shift; exec \"$0\" \"$@\"", baseline};
  return o;
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM) or as a count (Threads).
double proc_status(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) {
      std::istringstream fields(line.substr(key.size() + 1));
      double v = 0;
      fields >> v;
      return v;
    }
  return 0;
}

// User plus system CPU seconds of a process.
double proc_cpu(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14)
      utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts a watch of `path`; `patterns` ignore patterns that match nothing make the event filter
// slower per change. Answers 0 when the watch does not start.
std::uint64_t watch_id(tarn::test::Driver& d, const std::string& path, std::uint64_t debounce_ms,
                       int patterns = 0) {
  namespace json = tarn::json;
  json::Array ignore;
  for (int i = 0; i < patterns; ++i)
    ignore.push_back("*.never" + std::to_string(i));
  auto r = d.call("watch_start",
                  json::Object{{"paths", json::Array{path}},
                               {"options", json::Object{{"recursive", true},
                                                        {"debounce_ms", debounce_ms},
                                                        {"ignore_patterns", std::move(ignore)}}}});
  return r ? r->get<std::uint64_t>() : 0;
}

std::size_t batches_of(tarn::test::Driver& d, std::uint64_t id) {
  std::size_t n = 0;
  for (const auto& e : d.events())
    n += e.name == "watch-batch" && e.payload["watch_id"] == id;
  return n;
}

// A child that rewrites the first byte of each of `fds` in turn, without pause, until `until`
// (CLOCK_MONOTONIC) or until it is killed. Only system calls run in the child.
pid_t rewriter(const std::vector<int>& fds, timespec until) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) {
      for (int fd : fds)
        [[maybe_unused]] auto n = pwrite(fd, "x", 1, 0);
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec))
        _exit(0);
    }
  }
  return pid;
}

timespec monotonic_after(std::chrono::seconds s) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  now.tv_sec += s.count();
  return now;
}

void end_children(const std::vector<pid_t>& children) {
  for (pid_t c : children)
    kill(c, SIGKILL);
  for (pid_t c : children)
    waitpid(c, nullptr, 0);
}

void BM_WatchStopUnderWriters(benchmark::State& state) {
  auto opts = core_options(state);
  if (!opts) {
    state.SkipWithError("TARN_WATCH_BENCH_BASELINE is not set");
    return;
  }
  for (auto _ : state) {
    TempDir t;
    std::vector<int> fds;
    for (int i = 0; i < 400; ++i)
      fds.push_back(
          open((t.path / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    tarn::test::Driver d(*opts);
    const auto id = watch_id(d, t.path.string(), 100, static_cast<int>(state.range(1)));
    if (id == 0) {
      state.SkipWithError("watch_start failed");
      return;
    }
    const auto until = monotonic_after(std::chrono::seconds(12));
    std::vector<pid_t> writers;
    for (int w = 0; w < 4; ++w)
      writers.push_back(rewriter(fds, until));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto sent = Clock::now();
    const auto stop = d.send("watch_stop", tarn::json::Object{{"id", id}});
    const auto behind = d.send("watch_list");
    d.wait_answer(stop);
    const auto stopped = Clock::now();
    d.wait_answer(behind);
    const auto listed = Clock::now();
    end_children(writers);
    for (int fd : fds)
      close(fd);
    state.SetIterationTime(std::chrono::duration<double>(stopped - sent).count());
    state.counters["stop_s"] = std::chrono::duration<double>(stopped - sent).count();
    state.counters["behind_s"] = std::chrono::duration<double>(listed - sent).count();
    d.close();
  }
}
BENCHMARK(BM_WatchStopUnderWriters)
    ->ArgNames({"impl", "patterns"})
    ->ArgsProduct({{0, 1}, {0, 500}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_WatchContinuousWrite(benchmark::State& state) {
  auto opts = core_options(state);
  if (!opts) {
    state.SkipWithError("TARN_WATCH_BENCH_BASELINE is not set");
    return;
  }
  for (auto _ : state) {
    TempDir t;
    const int fd = open((t.path / "log").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    tarn::test::Driver d(*opts);
    const auto id = watch_id(d, t.path.string(), tarn::workspace::kDefaultDebounceMs);
    if (id == 0) {
      state.SkipWithError("watch_start failed");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double rss_before = proc_status(d.pid(), "VmRSS");
    const double cpu_before = proc_cpu(d.pid());
    const auto t0 = Clock::now();
    const pid_t writer = rewriter({fd}, monotonic_after(std::chrono::seconds(10)));
    double rss_peak = rss_before;
    for (int status = 0; waitpid(writer, &status, WNOHANG) == 0;) {
      rss_peak = std::max(rss_peak, proc_status(d.pid(), "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto t1 = Clock::now();
    const auto during = batches_of(d, id);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    rss_peak = std::max(rss_peak, proc_status(d.pid(), "VmRSS"));
    close(fd);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.counters["rss_growth_mib"] = (rss_peak - rss_before) / 1024;
    state.counters["cpu_s"] = proc_cpu(d.pid()) - cpu_before;
    state.counters["batches_during"] = static_cast<double>(during);
    state.counters["batches_after"] = static_cast<double>(batches_of(d, id) - during);
    d.close();
  }
}
BENCHMARK(BM_WatchContinuousWrite)
    ->ArgName("impl")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_IdleWatches(benchmark::State& state) {
  auto opts = core_options(state);
  if (!opts) {
    state.SkipWithError("TARN_WATCH_BENCH_BASELINE is not set");
    return;
  }
  constexpr int kWatches = 400;
  for (auto _ : state) {
    TempDir t;
    tarn::test::Driver d(*opts);
    d.call("watch_list"); // the core is up
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double rss_empty = proc_status(d.pid(), "VmRSS");
    for (int i = 0; i < kWatches; ++i) {
      const auto folder = t.path / ("w" + std::to_string(i));
      fs::create_directory(folder);
      if (watch_id(d, folder.string(), tarn::workspace::kDefaultDebounceMs) == 0) {
        state.SkipWithError("watch_start failed");
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = proc_cpu(d.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double cpu = proc_cpu(d.pid()) - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(wall);
    state.counters["cpu_pct"] = 100 * cpu / wall;
    state.counters["rss_mib"] = proc_status(d.pid(), "VmRSS") / 1024;
    state.counters["rss_per_watch_kib"] = (proc_status(d.pid(), "VmRSS") - rss_empty) / kWatches;
    state.counters["threads"] = proc_status(d.pid(), "Threads");
    d.close();
  }
}
BENCHMARK(BM_IdleWatches)
    ->ArgName("impl")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
