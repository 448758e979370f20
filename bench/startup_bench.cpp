// Start-up time to the first answered command, in both desktop back ends:
// - headless: spawn `tarn --headless`, send uuid_v4, stop the clock at its answer line;
// - window (needs DISPLAY, e.g. under xvfb-run): spawn `tarn`, stop the clock when the stand-in
//   page reports the answer to its own first call (uuid_v4) through the test hook.
// Each iteration starts a fresh process with its own HOME. The tarn executable is the one beside
// this benchmark, or $TARN_EXE.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable; spawn copies the inherited environment
// from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// posix_spawn does not search PATH, so TARN_EXE has to be a path, not a bare command name. Without
// it, a benchmark at /b/startup_bench looks for /b/tarn.
fs::path tarn_exe() {
  if (const char* e = std::getenv("TARN_EXE"))
    return e;
  return fs::read_symlink("/proc/self/exe").parent_path() / "tarn";
}

struct Scratch {
  Scratch() {
    // mkdtemp overwrites the six X characters in place, so it needs a mutable string; path then
    // takes its own copy of the name.
    std::string tmpl = (fs::temp_directory_path() / "tarn-bench.XXXXXX").string();
    path = mkdtemp(tmpl.data());
    fs::create_directories(path / "home/.local/share");
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Spawns tarn with stdin/stdout pipes (or /dev/null) and the given extra environment.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            int* in_fd, int* out_fd) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    env.emplace_back(*e);
  for (const auto& kv : extra_env)
    env.push_back(kv);
  // These arrays hold raw pointers into the strings of all and env. Both vectors must be complete
  // before the pointers are taken and must outlive the posix_spawn call, since growing them could
  // move the strings.
  std::vector<char*> argv, envp;
  std::vector<std::string> all{tarn_exe().string()};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd && out_fd) {
    // O_CLOEXEC keeps the original pipe descriptors out of the new program; the copies that dup2
    // places on 0 and 1 do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      return -1;
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns an error number and leaves pid unspecified on failure, so pid is set back
  // to the -1 that callers test for.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends. If it kept out[1] open, a read on out[0] would never see
  // end of file after the child died.
  if (in_fd && out_fd) {
    close(in[0]);
    close(out[1]);
    *in_fd = in[1];
    *out_fd = out[0];
  }
  return pid;
}

// Callers must rule out a negative pid first, because kill(-1, ...) signals every process the
// caller is permitted to signal. The wait blocks until the child exits and leaves no zombie
// behind.
void reap(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

void BM_FirstAnswerHeadless(benchmark::State& state) {
  for (auto _ : state) {
    Scratch s;
    int in = -1, out = -1;
    // The clock starts after the scratch directory exists but before the spawn, so process
    // creation counts and file setup does not.
    const auto start = Clock::now();
    const pid_t pid = spawn({"--headless"},
                            {"HOME=" + (s.path / "home").string(),
                             "XDG_DATA_HOME=" + (s.path / "home/.local/share").string()},
                            &in, &out);
    if (pid < 0) {
      state.SkipWithError("cannot start tarn");
      return;
    }
    const std::string request = "{\"id\":1,\"cmd\":\"uuid_v4\",\"args\":{}}\n";
    if (write(in, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("cannot write the request");
      return;
    }
    std::string got;
    char buf[512];
    // A pipe may deliver the answer in pieces, so reading goes on until a newline arrives. End of
    // file or an error leaves the loop too, and the check for "ok" below then decides.
    while (got.find('\n') == std::string::npos) {
      const ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0)
        break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // Taken before closing and reaping, so the child's shutdown is not measured.
    const auto elapsed = Clock::now() - start;
    close(in);
    close(out);
    reap(pid);
    if (got.find("\"ok\"") == std::string::npos) {
      state.SkipWithError("no answer");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
BENCHMARK(BM_FirstAnswerHeadless)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FirstAnswerWindow(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no DISPLAY: run under xvfb-run");
    return;
  }
  for (auto _ : state) {
    Scratch s;
    // The empty plan is in place before the spawn; the child is given this directory through
    // TARN_UI_TEST_DIR.
    std::ofstream(s.path / "plan.jsonl") << "";
    const fs::path report = s.path / "report.jsonl";
    const auto start = Clock::now();
    const pid_t pid = spawn({},
                            {"HOME=" + (s.path / "home").string(),
                             "XDG_DATA_HOME=" + (s.path / "home/.local/share").string(),
                             "TARN_UI_TEST_DIR=" + s.path.string(), "GDK_BACKEND=x11",
                             "WEBKIT_DISABLE_COMPOSITING_MODE=1"},
                            nullptr, nullptr);
    if (pid < 0) {
      state.SkipWithError("cannot start tarn");
      return;
    }
    bool answered = false;
    const auto deadline = start + std::chrono::seconds(60);
    while (!answered && Clock::now() < deadline) {
      // The report is reopened and read whole on each pass. Until the file exists the stream
      // yields nothing, and the search simply fails.
      std::ifstream in(report);
      std::stringstream ss;
      ss << in.rdbuf();
      answered = ss.str().find("\"kind\":\"first\"") != std::string::npos;
      // Polling can add roughly one 2 ms sleep to the result; a shorter pause would take more
      // processor time from the process being measured.
      if (!answered)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto elapsed = Clock::now() - start;
    // The child is reaped before the outcome is examined, so a timeout does not leave it running.
    reap(pid);
    if (!answered) {
      state.SkipWithError("the page reported no answer");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
BENCHMARK(BM_FirstAnswerWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
