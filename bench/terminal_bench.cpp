// Terminal sessions through the headless driver, each against a peer in the same run:
// - polled: `yes | head -c 200000000` in a term_* session polled every 16 ms, against
//   `script -qfc 'yes | head -c 200000000' /dev/null > /dev/null`;
// - streamed: `cat` of a 100 MB file in a terminal_* session read from the event stream, against
//   `script -qfc 'cat f' /dev/null > /dev/null` (each alone, and both in turns: there the core's
//   output is read and dropped on the measuring thread) and a detached tmux session of 120x40;
// - keystroke to echo: one byte written to `cat` in a streamed session until its "terminal-data"
//   arrives, against the same round trip through `script -qfc cat /dev/null`: each alone, and
//   both in turns (the ratios to read on a busy machine). The core's output is read on the
//   measuring thread, as script's is.
// - the headless event writer alone: 100 MB of terminal-sized event lines into a pipe that a
//   thread drains, through the core's output queue and through plain write(2) calls.
// The core's start is outside the timed part; "peak_rss_kB" is the core's (or script's) high-water
// mark; in the rows run in turns, "cpu_ms" and "script_cpu_ms" are the CPU time of the core's own
// threads and of script's own (not of the programs they run), per iteration.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "../platform/desktop/src/output_queue.hpp"
#include "driver.hpp"
#include "scratch.hpp"
#include "tarn/json/write.hpp"
#include "tarn/process/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::json::Array;
using tarn::json::Object;
using tarn::json::Value;
namespace fs = std::filesystem;

extern "C" char** environ;

struct Run {
  double seconds = -1;
  long peak_rss_kb = 0;
  double cpu_ms = 0;
};

// User and system time of a process's own threads so far (its children's not included), in ms.
double own_cpu_ms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2)); // from the state, field 3
  std::string skip;
  for (int i = 3; i < 14; ++i)
    fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return 1000 * (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// `script -qfc <inner> /dev/null > /dev/null`, timed, with its own high-water mark from wait4.
Run run_script(const std::string& inner) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string a0 = "script", a1 = "-qfc", a3 = "/dev/null", a2 = inner;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "script", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return {};
  int status = 0;
  rusage usage{};
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); // ended, not yet reaped
  const auto t1 = Clock::now();
  Run r;
  r.cpu_ms = own_cpu_ms(pid);
  ::wait4(pid, &status, 0, &usage);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.peak_rss_kb = usage.ru_maxrss;
  return r;
}

// VmHWM of a running process, in kB.
long peak_rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmHWM:"))
      return std::stol(line.substr(6));
  return 0;
}

fs::path big_path() {
  return fs::temp_directory_path() / ("tarn-term-bench-" + std::to_string(::getpid()));
}

const fs::path& big_file() {
  static const fs::path path = [] {
    fs::path p = big_path();
    std::ofstream f(p, std::ios::binary);
    const std::string line = "a line of ordinary terminal output, 64 bytes long..........xyz\n";
    for (std::size_t n = 0; n < 100000000; n += line.size())
      f << line;
    return p;
  }();
  return path;
}

void BM_PolledYes200MB(benchmark::State& state) {
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tarn::test::Driver d;
    d.call("uuid_v4"); // the core has started
    state.ResumeTiming();
    d.call("term_spawn", Value(Object{{"shell", "bash"}}));
    d.call("term_write",
           Value(Object{{"handle", 1}, {"data", "stty -echo; yes | head -c 200000000; exit\n"}}));
    for (;;) {
      auto r = d.call("term_read", Value(Object{{"handle", 1}, {"maxLines", 0}}));
      if (!r || !(*r)["is_alive"].get<bool>())
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    state.PauseTiming();
    peak = std::max(peak, peak_rss_kb(d.pid()));
    d.call("term_kill", Value(Object{{"handle", 1}}));
    d.close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 200000000LL);
  state.counters["peak_rss_kB"] = static_cast<double>(peak);
}

// Times every iteration of `script -qfc <inner>` and reports its high-water mark.
void script_peer(benchmark::State& state, const std::string& inner, long long bytes) {
  long peak = 0;
  for (auto _ : state) {
    const Run r = run_script(inner);
    if (r.seconds < 0) {
      state.SkipWithError("script failed");
      return;
    }
    state.SetIterationTime(r.seconds);
    peak = std::max(peak, r.peak_rss_kb);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["peak_rss_kB"] = static_cast<double>(peak);
}

void BM_ScriptYes200MB(benchmark::State& state) {
  script_peer(state, "yes | head -c 200000000", 200000000LL);
}

void BM_StreamedCat100MB(benchmark::State& state) {
  const std::string file = big_file().string();
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tarn::test::Driver d;
    d.call("uuid_v4"); // the core has started
    state.ResumeTiming();
    d.call("terminal_spawn",
           Value(Object{{"shell", "/bin/sh"}, {"args", Array{"-c", "cat '" + file + "'"}}}));
    if (!d.wait_event("terminal-exit", std::chrono::seconds(600)))
      state.SkipWithError("no terminal-exit");
    state.PauseTiming();
    peak = std::max(peak, peak_rss_kb(d.pid()));
    d.close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 100000000LL);
  state.counters["peak_rss_kB"] = static_cast<double>(peak);
}

void BM_ScriptCat100MB(benchmark::State& state) {
  script_peer(state, "cat '" + big_file().string() + "'", 100000000LL);
}

void BM_TmuxCat100MB(benchmark::State& state) {
  const std::string file = big_file().string();
  const std::string socket = "tarn-bench-" + std::to_string(::getpid());
  for (auto _ : state) {
    const auto t0 = Clock::now();
    tarn::process::run({.program = "tmux",
                        .args = {"-L", socket, "new-session", "-d", "-x", "120", "-y", "40",
                                 "cat '" + file + "'; tmux -L " + socket + " wait -S done"}});
    tarn::process::run({.program = "tmux", .args = {"-L", socket, "wait", "done"}});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    tarn::process::run({.program = "tmux", .args = {"-L", socket, "kill-server"}});
  }
  state.SetBytesProcessed(state.iterations() * 100000000LL);
}

constexpr int kKeystrokes = 1000;

void report_latencies(benchmark::State& state, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// `tarn --headless` with its own HOME whose output is read on the calling thread (poll + read),
// as the `script` peer's is: no reader thread of the harness stands between the core's write and
// the clock.
class DirectCore {
public:
  DirectCore() {
    const std::string home = home_.path().string();
    auto child = tarn::process::Child::spawn({.program = tarn::test::tarn_executable().string(),
                                              .args = {"--headless"},
                                              .env = {{"HOME", home},
                                                      {"XDG_DATA_HOME", home + "/.local/share"},
                                                      {"XDG_CONFIG_HOME", home + "/.config"},
                                                      {"XDG_CACHE_HOME", home + "/.cache"}},
                                              .stdin_mode = tarn::process::Stdio::pipe,
                                              .stderr_mode = tarn::process::Stdio::null});
    if (!child)
      return;
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }
  ~DirectCore() { close(); }
  // Ends the input and waits for the core to finish.
  void close() {
    in_.reset();
    if (child_)
      child_->wait();
    child_.reset();
  }
  bool running() const { return child_.has_value(); }
  double cpu_ms() const { return child_ ? own_cpu_ms(child_->pid()) : 0; }

  bool send(const std::string& line) {
    const std::string data = line + "\n";
    return ::write(in_.get(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  // Reads lines until one contains `needle`; false on end of output or after 10 s.
  bool wait_for_line(std::string_view needle) {
    for (;;) {
      for (std::size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        const bool hit = std::string_view(buf_).substr(0, nl).find(needle) != std::string::npos;
        buf_.erase(0, nl + 1);
        if (hit)
          return true;
      }
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1)
        return false;
      char chunk[65536];
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0)
        return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads and drops output until `needle` has gone by (it may span two reads); false on end of
  // output or after 60 s without output.
  bool drain_until(std::string_view needle) {
    if (buf_.find(needle) != std::string::npos)
      return true;
    std::string carry = std::move(buf_);
    buf_.clear();
    char chunk[65536];
    for (;;) {
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1)
        return false;
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0)
        return false;
      const std::string_view got(chunk, static_cast<std::size_t>(n));
      carry.append(got.substr(0, std::min(got.size(), needle.size())));
      if (carry.find(needle) != std::string::npos || got.find(needle) != std::string::npos)
        return true;
      carry.assign(got.substr(got.size() - std::min(got.size(), needle.size())));
    }
  }

private:
  tarn::test::TempDir home_;
  std::optional<tarn::process::Child> child_;
  tarn::UniqueFd in_, out_;
  std::string buf_;
};

// `cat` in a streamed session of a core read on this thread; echo() writes one byte and waits
// for its "terminal-data".
class StreamedCat {
public:
  // The first echo also shows that cat is running.
  bool start() {
    const std::string spawn = R"({"id":1,"cmd":"terminal_spawn","args":{"shell":"/bin/sh",)"
                              R"("args":["-c","cat"]}})";
    return core_.running() && core_.send(spawn) && core_.wait_for_line(R"("id":1,"ok":1)") &&
           echo();
  }
  bool echo() {
    // Ids only need to be unique per request; the answers are not waited for.
    const std::string write = R"({"id":)" + std::to_string(++next_id_) +
                              R"(,"cmd":"terminal_write","args":{"terminalId":1,"data":"x"}})";
    return core_.send(write) && core_.wait_for_line("\"terminal-data\"");
  }
  double cpu_ms() const { return core_.cpu_ms(); }
  void close() { core_.close(); }

private:
  DirectCore core_;
  std::uint64_t next_id_ = 1;
};

// The core's run and script's taken in turns, so the load of the machine falls on both alike;
// "ratio" is the core's total time over script's. The core has answered a first request before
// the clock starts, and its output is read on this thread and dropped, as script's goes to
// /dev/null; only the exit event is looked for.
void BM_StreamedCatVsScript(benchmark::State& state) {
  const std::string file = big_file().string();
  const std::string spawn = R"({"id":2,"cmd":"terminal_spawn","args":{"shell":"/bin/sh",)"
                            R"("args":["-c","cat ')" +
                            file + R"('"]}})";
  double ours = 0, theirs = 0, our_cpu = 0, their_cpu = 0;
  for (auto _ : state) {
    DirectCore core;
    if (!core.running() || !core.send(R"({"id":1,"cmd":"uuid_v4","args":{}})") ||
        !core.wait_for_line(R"("id":1,"ok")")) {
      state.SkipWithError("the core failed to start");
      return;
    }
    const auto t0 = Clock::now();
    if (!core.send(spawn) || !core.drain_until(R"({"event":"terminal-exit")")) {
      state.SkipWithError("no terminal-exit");
      return;
    }
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    our_cpu += core.cpu_ms();
    core.close();
    const Run r = run_script("cat '" + file + "'");
    if (r.seconds < 0) {
      state.SkipWithError("script failed");
      return;
    }
    ours += t;
    theirs += r.seconds;
    their_cpu += r.cpu_ms;
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(state.iterations() * 100000000LL);
  const auto per_run = [&](double total) {
    return total / static_cast<double>(state.iterations());
  };
  state.counters["script_ms"] = 1000 * per_run(theirs);
  state.counters["ratio"] = ours / theirs;
  state.counters["cpu_ms"] = per_run(our_cpu);
  state.counters["script_cpu_ms"] = per_run(their_cpu);
}

// `script -qfc cat /dev/null`; echo() writes one byte to its input and reads the echo back.
class ScriptCat {
public:
  bool start() {
    auto child = tarn::process::Child::spawn({.program = "script",
                                              .args = {"-qfc", "cat", "/dev/null"},
                                              .stdin_mode = tarn::process::Stdio::pipe,
                                              .stderr_mode = tarn::process::Stdio::null});
    if (!child)
      return false;
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    return echo(); // the first echo shows that cat is running
  }
  bool echo() {
    if (::write(in_.get(), "x", 1) != 1)
      return false;
    pollfd p{out_.get(), POLLIN, 0};
    char buf[4096];
    return ::poll(&p, 1, 10000) == 1 && ::read(out_.get(), buf, sizeof buf) > 0;
  }
  double cpu_ms() const { return child_ ? own_cpu_ms(child_->pid()) : 0; }
  void close() {
    in_.reset();
    if (child_) {
      child_->kill_tree();
      child_->wait();
    }
    child_.reset();
  }
  ~ScriptCat() { close(); }

private:
  std::optional<tarn::process::Child> child_;
  tarn::UniqueFd in_, out_;
};

double time_us(auto&& fn, bool& ok) {
  const auto t0 = Clock::now();
  ok = fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Round trips of one byte through a `cat` peer: median and p99 over kKeystrokes.
template <class Peer> void keystroke_echo(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    Peer peer;
    if (!peer.start()) {
      state.SkipWithError("the peer failed to start");
      return;
    }
    state.ResumeTiming();
    for (int i = 0; i < kKeystrokes; ++i) {
      bool ok = false;
      us.push_back(time_us([&] { return peer.echo(); }, ok));
      if (!ok) {
        state.SkipWithError("no echo");
        return;
      }
    }
    state.PauseTiming();
    peer.close();
    state.ResumeTiming();
  }
  report_latencies(state, std::move(us));
}

// One byte to `cat` in a streamed session; the time until its echo arrives as "terminal-data".
void BM_StreamedKeystrokeEcho(benchmark::State& state) {
  keystroke_echo<StreamedCat>(state);
}

// The same round trip through `script -qfc cat /dev/null`: a byte to its input, its echo read back.
void BM_ScriptKeystrokeEcho(benchmark::State& state) {
  keystroke_echo<ScriptCat>(state);
}

// Both round trips taken in turns, so the load of the machine falls on both alike; the ratios
// are the streamed session's figures over script's.
void BM_KeystrokeEchoVsScript(benchmark::State& state) {
  std::vector<double> ours, theirs;
  double our_cpu = 0, their_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    StreamedCat streamed;
    ScriptCat script;
    if (!streamed.start() || !script.start()) {
      state.SkipWithError("a peer failed to start");
      return;
    }
    const double our_cpu0 = streamed.cpu_ms(), their_cpu0 = script.cpu_ms();
    state.ResumeTiming();
    for (int i = 0; i < kKeystrokes; ++i) {
      bool ok1 = false, ok2 = false;
      ours.push_back(time_us([&] { return streamed.echo(); }, ok1));
      theirs.push_back(time_us([&] { return script.echo(); }, ok2));
      if (!ok1 || !ok2) {
        state.SkipWithError("no echo");
        return;
      }
    }
    state.PauseTiming();
    our_cpu += streamed.cpu_ms() - our_cpu0;
    their_cpu += script.cpu_ms() - their_cpu0;
    streamed.close();
    script.close();
    state.ResumeTiming();
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  const auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  const auto p99 = [](const std::vector<double>& v) { return v[v.size() * 99 / 100]; };
  state.counters["median_us"] = median(ours);
  state.counters["p99_us"] = p99(ours);
  state.counters["script_median_us"] = median(theirs);
  state.counters["script_p99_us"] = p99(theirs);
  state.counters["median_ratio"] = median(ours) / median(theirs);
  state.counters["p99_ratio"] = p99(ours) / p99(theirs);
  state.counters["cpu_ms"] = our_cpu / static_cast<double>(state.iterations());
  state.counters["script_cpu_ms"] = their_cpu / static_cast<double>(state.iterations());
}

// A pipe of 1 MiB, as the core asks for on its output, drained by a thread of its own.
class DrainedPipe {
public:
  DrainedPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return;
    read_ = tarn::UniqueFd(fds[0]);
    write_ = tarn::UniqueFd(fds[1]);
    ::fcntl(write_.get(), F_SETPIPE_SZ, 1 << 20);
    drain_ = std::thread([fd = read_.get()] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~DrainedPipe() {
    write_.reset();
    if (drain_.joinable())
      drain_.join();
  }
  int fd() const { return write_.get(); }

private:
  tarn::UniqueFd read_, write_;
  std::thread drain_;
};

constexpr long long kEventBytes = 100000000;

// One "terminal-data" payload of the size a terminal read gives: 64-byte lines ending in CR LF.
const std::string& event_payload() {
  static const std::string payload = [] {
    std::string data;
    while (data.size() + 64 <= 4032)
      data += "a line of ordinary terminal output, 64 bytes long........xyz\r\n";
    std::string out;
    tarn::json::Writer w(out);
    w.begin_object().key("terminal_id").unsigned_int(1).key("data").string(data).end_object();
    return out;
  }();
  return payload;
}

const std::string kEventHead = R"({"event":"terminal-data","payload":)";

void BM_EventWriterQueue(benchmark::State& state) {
  const std::string& payload = event_payload();
  long long lines = 0;
  for (auto _ : state) {
    DrainedPipe pipe;
    {
      tarn::desktop::detail::OutputQueue out(pipe.fd());
      for (long long n = 0; n < kEventBytes; n += static_cast<long long>(payload.size()), ++lines)
        out.event(kEventHead, payload, "}\n", {});
      out.answer("", "", "\n"); // written after every event before it
      out.flush_answers();
    }
  }
  state.SetBytesProcessed(state.iterations() * kEventBytes);
  state.counters["lines"] = static_cast<double>(lines);
}

// The peer: the same lines, each one writev(2) of its three parts on a blocking descriptor.
void BM_EventWriterRawWrite(benchmark::State& state) {
  const std::string& payload = event_payload();
  long long lines = 0;
  for (auto _ : state) {
    DrainedPipe pipe;
    for (long long n = 0; n < kEventBytes; n += static_cast<long long>(payload.size()), ++lines) {
      iovec iov[3] = {{const_cast<char*>(kEventHead.data()), kEventHead.size()},
                      {const_cast<char*>(payload.data()), payload.size()},
                      {const_cast<char*>("}\n"), 2}};
      if (::writev(pipe.fd(), iov, 3) < 0) {
        state.SkipWithError("write failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * kEventBytes);
  state.counters["lines"] = static_cast<double>(lines);
}

BENCHMARK(BM_PolledYes200MB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ScriptYes200MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_StreamedCat100MB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ScriptCat100MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_StreamedCatVsScript)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_TmuxCat100MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_StreamedKeystrokeEcho)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScriptKeystrokeEcho)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_KeystrokeEchoVsScript)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EventWriterQueue)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EventWriterRawWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove(big_path(), ec);
  return 0;
}
