// The headless driver harness.
#include "driver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

// Spawns the program with pipes on its standard input and output and turns its line-based JSON
// replies into answers and events that a test can wait for. The constructor prepares the
// environment, starts the child and then one reader thread; callers write request lines, and that
// thread parses the output and files results under one mutex, waking waiters through a condition
// variable. Requests and answers are matched by id, so answers may arrive in any order. End of
// output sets a flag that releases waiters early. The child's wait status is stored once it is
// reaped, and shutdown closes its input before waiting for it.
extern char** environ;

namespace tarn::test {

std::filesystem::path tarn_executable() {
#ifdef TARN_EXE
  return TARN_EXE;
#else
  if (const char* b = std::getenv("TARN_BUILD_DIR"))
    return std::filesystem::path(b) / "tarn";
  // Relative, so it depends on the working directory of the test run.
  return "build/tarn";
#endif
}

Driver::Driver(DriverOptions options) {
  if (options.home.empty()) {
    own_home_.emplace();
    home_ = own_home_->path();
  } else {
    home_ = options.home;
  }
  std::filesystem::create_directories(home_ / ".local/share");
  stderr_path_ = home_ / ".tarn-driver-stderr";

  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the child from inheriting the parent's ends: if it held the write end of
  // its own input, it would never see end of file there. The dup2 actions below clear the flag on
  // descriptors 0 and 1.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  // A map lets later assignments replace inherited variables instead of duplicating them. Order
  // decides: inherited, then the private folders, then options.env, and removals last, so a name
  // in both options ends up unset.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos)
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["HOME"] = home_.string();
  env["XDG_DATA_HOME"] = (home_ / ".local/share").string();
  env["XDG_CONFIG_HOME"] = (home_ / ".config").string();
  env["XDG_CACHE_HOME"] = (home_ / ".cache").string();
  for (auto& [k, v] : options.env)
    env[k] = v;
  for (auto& k : options.unset_env)
    env.erase(k);
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env)
    env_strings.push_back(k + "=" + v);
  // These pointers borrow the strings' buffers, so env_strings must be complete before this loop
  // and outlive the spawn.
  std::vector<char*> envp;
  for (auto& s : env_strings)
    envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = tarn_executable().string();
  std::vector<std::string> arg_strings = options.launcher;
  arg_strings.push_back(exe);
  arg_strings.push_back("--headless");
  for (auto& a : options.args)
    arg_strings.push_back(a);
  // With a launcher its first word is the program, looked up in PATH when it has no slash; the
  // executable then becomes an argument.
  const std::string program = options.launcher.empty() ? exe : options.launcher.front();
  std::vector<char*> argv;
  for (auto& s : arg_strings)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  // Truncated at each start, so a second run on the same home replaces the earlier text.
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (posix_spawnp(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start " + program);
  // The parent must drop its copy of the output's write end, or read_loop would never reach end of
  // file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  // Started last, when the descriptor and the members the loop uses are ready.
  reader_ = std::thread([this] { read_loop(); });
}

Driver::~Driver() {
  if (in_fd_ >= 0)
    ::close(in_fd_);
  in_fd_ = -1;
  if (pid_ > 0 && !status_) {
    // Give it a while to finish on its own (start-up under load can be slow), then end it.
    wait_exit(std::chrono::seconds(60));
    if (!status_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      status_ = st;
    }
  }
  // Joined before out_fd_ is closed, so the thread never reads a closed or reused descriptor.
  if (reader_.joinable())
    reader_.join();
  if (out_fd_ >= 0)
    ::close(out_fd_);
}

void Driver::read_loop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n <= 0)
      break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0, pos;
    // A read may hold several lines or end inside one; the unfinished tail stays in buf for the
    // next read.
    while ((pos = buf.find('\n', start)) != std::string::npos) {
      std::string line = buf.substr(start, pos - start);
      start = pos + 1;
      auto v = json::parse(line);
      std::lock_guard lock(mutex_);
      if (!v || !v->is_object()) {
        // Stray output becomes an event, so tests can notice it.
        events_.push_back(Event{"<unparsed stdout>", line});
      } else if (v->contains("event")) {
        events_.push_back(Event{(*v)["event"].get<std::string>(), (*v)["payload"]});
      } else if (v->contains("id") && (*v)["id"].is_number_unsigned()) {
        auto id = (*v)["id"].get<std::uint64_t>();
        if (v->contains("ok"))
          answers_[id] = (*v)["ok"];
        else
          answers_[id] = std::unexpected((*v)["err"].is_string() ? (*v)["err"].get<std::string>()
                                                                 : json::to_string((*v)["err"]));
        order_.push_back(id);
      }
      cv_.notify_all();
    }
    buf.erase(0, start); // once per read, not once per line
  }
  std::lock_guard lock(mutex_);
  // Set under the lock so a waiter cannot miss it between its check and its sleep.
  eof_ = true;
  cv_.notify_all();
}

void Driver::write_line(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // A pipe may take only part of the data, so the loop continues from the first unwritten byte.
    ssize_t n = ::write(in_fd_, p, left);
    if (n <= 0)
      throw std::runtime_error("tarn stdin closed");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::expected<json::Value, std::string> Driver::call_text(const std::string& cmd,
                                                          const std::string& args_text) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  // The arguments are pasted in unparsed, while cmd is escaped: "x" with {} as the first request
  // gives {"id":1,"cmd":"x","args":{}}.
  write_line("{\"id\":" + std::to_string(id) + ",\"cmd\":" + json::to_string(json::Value(cmd)) +
             ",\"args\":" + args_text + "}");
  return wait_answer(id);
}

std::uint64_t Driver::send(const std::string& cmd, const json::Value& args) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  json::Value req = json::Object{};
  req["id"] = id;
  req["cmd"] = cmd;
  req["args"] = args;
  write_line(json::to_string(req));
  return id;
}

std::expected<json::Value, std::string> Driver::wait_answer(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  const bool got =
      cv_.wait_for(lock, std::chrono::seconds(120), [&] { return answers_.count(id) || eof_; });
  // An answer that arrived before the output ended still counts. It also stays stored, so the same
  // id can be waited for again.
  if (!got || !answers_.count(id))
    return std::unexpected(std::string("<no answer: tarn ") + (eof_ ? "exited" : "timed out") +
                           ">");
  return answers_[id];
}

std::expected<json::Value, std::string> Driver::call(const std::string& cmd,
                                                     const json::Value& args) {
  return wait_answer(send(cmd, args));
}

std::optional<Event> Driver::wait_event(const std::string& name,
                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<Event> found;
  cv_.wait_for(lock, timeout, [&] {
    // events_seen_ moves past events of other names too: after a, b, waiting for b leaves it at 2,
    // and a later wait for a needs a new one. The events() list keeps them all.
    for (; events_seen_ < events_.size(); ++events_seen_) {
      if (events_[events_seen_].name == name) {
        found = events_[events_seen_++];
        return true;
      }
    }
    return eof_;
  });
  return found;
}

std::vector<Event> Driver::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::uint64_t> Driver::answer_order() {
  std::lock_guard lock(mutex_);
  return order_;
}

// Waits without a limit; a repeated call returns the stored result.
int Driver::close() {
  if (in_fd_ >= 0)
    ::close(in_fd_);
  in_fd_ = -1;
  if (!status_) {
    int st;
    waitpid(pid_, &st, 0);
    status_ = st;
  }
  if (reader_.joinable())
    reader_.join();
  // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

std::optional<int> Driver::wait_exit(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st;
    // A child can be reaped only once, so the status is kept for close() and the destructor.
    if (waitpid(pid_, &st, WNOHANG) == pid_)
      status_ = st;
    else if (std::chrono::steady_clock::now() > until)
      return std::nullopt;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

std::string Driver::stderr_text() {
  return read_file(stderr_path_);
}

} // namespace tarn::test
