// The inotify watcher against real folders: kinds, recursion, rename pairing, overflow, limits,
// and its end under changes that never pause.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tarn/fswatch/watcher.hpp"

namespace tarn::fswatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarn-fswatch-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

int sh(const std::string& command) {
  return std::system(command.c_str());
}

const char* name_of(ChangeKind k) {
  switch (k) {
  case ChangeKind::created:
    return "created";
  case ChangeKind::removed:
    return "removed";
  case ChangeKind::modified:
    return "modified";
  case ChangeKind::renamed_from:
    return "renamed_from";
  case ChangeKind::renamed_to:
    return "renamed_to";
  }
  return "?";
}

// Collects reports as "kind path" lines, failures as "error <text>" ("limit <text>" for the
// watch limit).
class Collector {
public:
  Handler handler() {
    return [this](const Report& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(r                       ? std::string(name_of(r->kind)) + " " + r->path
                       : r.error().watch_limit ? "limit " + r.error().text
                                               : "error " + r.error().text);
      cv_.notify_all();
    };
  }
  // Waits (generously) until `line` has been reported.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return has(line); });
  }
  bool seen(const std::string& line) {
    std::lock_guard lock(mutex_);
    return has(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::set<std::string> set() {
    auto l = lines();
    return {l.begin(), l.end()};
  }

private:
  bool has(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

std::unique_ptr<Watcher> make(Collector& c) {
  auto w = Watcher::create(c.handler());
  EXPECT_TRUE(w) << (w ? "" : w.error());
  return std::move(*w);
}

TEST(Watcher, ReportsTheFiveKindsWithWatchedPathJoined) {
  TempDir t;
  Collector c;
  auto w = make(c);
  const std::string root = t.path.string();
  ASSERT_TRUE(w->add(root, true));
  write(t.path / "a.txt", "1");
  ASSERT_TRUE(c.wait_for("created " + root + "/a.txt"));
  ASSERT_TRUE(c.wait_for("modified " + root + "/a.txt"));
  fs::rename(t.path / "a.txt", t.path / "b.txt");
  ASSERT_TRUE(c.wait_for("renamed_to " + root + "/b.txt"));
  fs::remove(t.path / "b.txt");
  ASSERT_TRUE(c.wait_for("removed " + root + "/b.txt"));
  auto lines = c.lines();
  auto from = std::find(lines.begin(), lines.end(), "renamed_from " + root + "/a.txt");
  ASSERT_NE(from, lines.end());
  EXPECT_EQ(*(from + 1), "renamed_to " + root + "/b.txt"); // halves reported together, in order
}

TEST(Watcher, KeepsThePathTextAsGiven) {
  TempDir t;
  fs::create_directory(t.path / "d");
  Collector c;
  auto w = make(c);
  const std::string root = t.path.string() + "//d/";
  ASSERT_TRUE(w->add(root, true));
  write(t.path / "d" / "x", "1");
  EXPECT_TRUE(c.wait_for("created " + root + "x"));
}

TEST(Watcher, PicksUpAndScansNewFolderTrees) {
  TempDir t;
  fs::create_directory(t.path / "w");
  fs::create_directories(t.path / "src" / "p" / "q");
  write(t.path / "src" / "p" / "q" / "deep.txt", "x");
  write(t.path / "src" / "top.txt", "x");
  Collector c;
  auto w = make(c);
  const std::string root = (t.path / "w").string();
  ASSERT_TRUE(w->add(root, true));
  ASSERT_EQ(sh("mkdir -p '" + root + "/a/b/c/d' && echo hi > '" + root +
               "/a/b/c/d/f.txt' && cp -r '" + (t.path / "src").string() + "' '" + root +
               "/a/copy'"),
            0);
  for (const char* p : {"/a", "/a/b", "/a/b/c", "/a/b/c/d", "/a/b/c/d/f.txt", "/a/copy",
                        "/a/copy/p", "/a/copy/p/q", "/a/copy/p/q/deep.txt", "/a/copy/top.txt"})
    EXPECT_TRUE(c.wait_for("created " + root + p)) << p;
  // The new folders are watched themselves.
  write(t.path / "w/a/copy/p/q/later.txt", "x");
  EXPECT_TRUE(c.wait_for("created " + root + "/a/copy/p/q/later.txt"));
}

TEST(Watcher, MovedFoldersKeepBeingWatchedUnderTheirNewName) {
  TempDir t;
  fs::create_directories(t.path / "w" / "old" / "in");
  fs::create_directories(t.path / "outside" / "sub");
  Collector c;
  auto w = make(c);
  const std::string root = (t.path / "w").string();
  ASSERT_TRUE(w->add(root, true));

  fs::rename(t.path / "w/old", t.path / "w/new");
  ASSERT_TRUE(c.wait_for("renamed_to " + root + "/new"));
  write(t.path / "w/new/in/f", "x");
  EXPECT_TRUE(c.wait_for("created " + root + "/new/in/f"));

  // Moved out: the lone first half counts as a removal, and the folder is no longer watched.
  fs::rename(t.path / "w/new", t.path / "gone");
  ASSERT_TRUE(c.wait_for("removed " + root + "/new"));
  // Moved in: a creation; its contents were not created but are watched from now on.
  fs::rename(t.path / "outside", t.path / "w/came");
  ASSERT_TRUE(c.wait_for("created " + root + "/came"));
  write(t.path / "gone/in/g", "x");
  write(t.path / "w/came/sub/h", "x");
  ASSERT_TRUE(c.wait_for("created " + root + "/came/sub/h"));
  for (const auto& line : c.lines()) {
    EXPECT_EQ(line.find("/gone"), std::string::npos) << line;
    EXPECT_EQ(line.find("in/g"), std::string::npos) << line;
    EXPECT_NE(line, "created " + root + "/came/sub");
  }
}

TEST(Watcher, NonRecursiveSeesDirectEntriesOnly) {
  TempDir t;
  fs::create_directory(t.path / "sub");
  Collector c;
  auto w = make(c);
  const std::string root = t.path.string();
  ASSERT_TRUE(w->add(root, false));
  write(t.path / "sub" / "inner", "x");
  fs::create_directory(t.path / "newdir");
  write(t.path / "newdir" / "inner2", "x");
  write(t.path / "direct", "x");
  ASSERT_TRUE(c.wait_for("created " + root + "/direct"));
  EXPECT_TRUE(c.seen("created " + root + "/newdir"));
  for (const auto& line : c.lines())
    EXPECT_EQ(line.find("inner"), std::string::npos) << line;
}

TEST(Watcher, AWatchedFileReportsItsOwnChangesAlone) {
  TempDir t;
  write(t.path / "f.txt", "1");
  Collector c;
  auto w = make(c);
  const std::string file = (t.path / "f.txt").string();
  ASSERT_TRUE(w->add(file, true));
  write(t.path / "other.txt", "x");
  write(t.path / "f.txt", "2");
  ASSERT_TRUE(c.wait_for("modified " + file));
  fs::remove(t.path / "f.txt");
  ASSERT_TRUE(c.wait_for("removed " + file));
  write(t.path / "f.txt", "3"); // the name is watched, not the inode
  ASSERT_TRUE(c.wait_for("created " + file));
  for (const auto& line : c.lines())
    EXPECT_EQ(line.find("other"), std::string::npos) << line;
}

TEST(Watcher, MissingPathIsAnError) {
  Collector c;
  auto w = make(c);
  auto r = w->add("/nonexistent/tarn/path", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// A handler that stalls lets the kernel queue overflow; the rescan that follows must still report
// every file that was created meanwhile.
TEST(Watcher, QueueOverflowIsRecoveredByARescan) {
  TempDir t;
  std::mutex gate;
  std::unique_lock hold(gate);
  std::mutex m;
  std::set<std::string> created;
  bool errored = false;
  auto w = Watcher::create([&](const Report& r) {
    { std::lock_guard g(gate); }
    std::lock_guard lock(m);
    if (!r)
      errored = true;
    else if (r->kind == ChangeKind::created)
      created.insert(fs::path(r->path).filename().string());
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->add(t.path.string(), true));
  write(t.path / "first", "x"); // the watcher thread stalls on this one
  std::ifstream limit_in("/proc/sys/fs/inotify/max_queued_events");
  int limit = 16384;
  limit_in >> limit;
  const int n = limit + 2000;
  for (int i = 0; i < n; ++i)
    close(open((t.path / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644));
  hold.unlock();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    {
      std::lock_guard lock(m);
      if (static_cast<int>(created.size()) >= n + 1)
        break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << created.size() << " of " << n + 1;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(errored);
}

// Children that rewrite the first byte of each file in turn, without pause, until they are
// killed or `limit` has passed.
class Rewriters {
public:
  Rewriters(const std::vector<fs::path>& files, int count, std::chrono::seconds limit) {
    for (const auto& f : files)
      fds_.push_back(open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        while (std::chrono::steady_clock::now() < until)
          for (int fd : fds_)
            [[maybe_unused]] auto n = pwrite(fd, "x", 1, 0);
        _exit(0);
      }
      children_.push_back({pid, false});
    }
  }
  ~Rewriters() {
    for (auto& c : children_)
      if (!c.reaped)
        kill(c.pid, SIGKILL);
    for (auto& c : children_)
      if (!c.reaped)
        waitpid(c.pid, nullptr, 0);
    for (int fd : fds_)
      close(fd);
  }
  // True while every child still writes.
  bool running() {
    bool all = true;
    for (auto& c : children_)
      if (!c.reaped && waitpid(c.pid, nullptr, WNOHANG) == c.pid)
        c.reaped = true;
    for (const auto& c : children_)
      all = all && !c.reaped;
    return all;
  }

private:
  struct Child {
    pid_t pid;
    bool reaped;
  };
  std::vector<int> fds_;
  std::vector<Child> children_;
};

// Ending a watcher does not wait for the changes to pause: its reader looks at the stop between
// reads. The handler is slower than the writers, so the kernel queue never runs dry.
TEST(Watcher, EndsWhileChangesNeverPause) {
  TempDir t;
  std::vector<fs::path> files;
  for (int i = 0; i < 400; ++i)
    files.push_back(t.path / ("f" + std::to_string(i)));
  std::atomic<std::size_t> seen = 0;
  auto w = Watcher::create([&](const Report& r) {
    struct stat st;
    if (r)
      stat(r->path.c_str(), &st);
    std::this_thread::sleep_for(20us);
    ++seen;
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->add(t.path.string(), true));
  Rewriters writers(files, 4, 120s); // outlast the wait below and the watcher's end
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (seen < 2000) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << seen;
    std::this_thread::sleep_for(10ms);
  }
  w->reset();
  EXPECT_TRUE(writers.running()) << "the watcher ended only once the changes paused";
}

// Runs `body` in a child inside a fresh user namespace whose inotify watch limit is `limit`;
// answers the child's exit status.
int with_watch_limit(int limit, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER) != 0)
      _exit(77);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    std::ofstream out("/proc/sys/user/max_inotify_watches");
    out << limit;
    out.close();
    if (!out)
      _exit(77);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(Watcher, RunningOutOfWatchesIsAClearError) {
  TempDir t;
  for (int i = 0; i < 6; ++i)
    fs::create_directories(t.path / ("d" + std::to_string(i)));
  const int status = with_watch_limit(3, [&] {
    auto w = Watcher::create([](const Report&) {});
    if (!w)
      return 10;
    auto r = (*w)->add(t.path.string(), true);
    if (r || r.error().find("fs.inotify.max_user_watches") == std::string::npos ||
        r.error().find("(os error 28)") == std::string::npos)
      return 11;
    return 0;
  });
  if (status == 77)
    GTEST_SKIP() << "user namespaces with their own inotify limit are not available";
  EXPECT_EQ(status, 0);
}

// A folder that appears once the limit is reached is reported as kept out by the limit, naming the
// folder and the limit of the watcher's user namespace; the folders watched still report.
TEST(Watcher, RunningOutOfWatchesLaterIsReported) {
  TempDir t;
  const int status = with_watch_limit(2, [&] {
    Collector c;
    auto w = Watcher::create(c.handler());
    if (!w || !(*w)->add(t.path.string(), true))
      return 10;
    fs::create_directories(t.path / "a" / "b" / "c");
    const std::string kept_out = "limit cannot watch " + (t.path / "a" / "b").string() +
                                 ": inotify watch limit reached (fs.inotify.max_user_watches=2)";
    if (!c.wait_for(kept_out))
      return 12;
    write(t.path / "a" / "later", "x");
    if (!c.wait_for("created " + (t.path / "a" / "later").string()))
      return 13;
    return 0;
  });
  if (status == 77)
    GTEST_SKIP() << "user namespaces with their own inotify limit are not available";
  EXPECT_EQ(status, 0);
}

} // namespace
} // namespace tarn::fswatch
