// File watching under load: 100 000 files created in a watched tree (100 folders of 1000), by a
// child process, while the watcher, its event filter and the debounce loop (100 ms quiet period)
// turn them into batches. Reported: the time from the first change until the batch holding the
// last path arrives, the CPU time of this process (watcher, filter, loop, batch writing), and
// how many paths never arrived; generate_s is how long the child took to make the files. Variant:
// the folders are created during the run, so they must be picked up and scanned. Peer: `inotifywait
// -m -r` on the same workload (its CPU from wait4).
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
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

} // namespace

BENCHMARK_MAIN();
