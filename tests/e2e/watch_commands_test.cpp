// File watching through the headless driver: the watch commands, their errors, and the merged
// "watch-batch" events that real file operations produce.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;

int sh(const std::string& command) {
  return std::system(command.c_str());
}
std::string q(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

json::Value options(bool recursive, std::uint64_t debounce_ms = 300) {
  return json::Object{{"recursive", recursive}, {"debounce_ms", debounce_ms}};
}

std::uint64_t start(Driver& d, const std::filesystem::path& path, const json::Value& opts) {
  auto r =
      d.call("watch_start", json::Object{{"paths", json::Array{path.string()}}, {"options", opts}});
  EXPECT_TRUE(r) << r.error();
  return r ? r->get<std::uint64_t>() : 0;
}

// One event of a batch.
struct Seen {
  std::string kind;
  bool is_dir;
  json::Value content;
  std::size_t batch; // index of the batch it came in
};

// The batches of one watch received so far, folded per path (a later batch overrides an earlier
// one); `until` polls them with a generous bound.
class Batches {
public:
  Batches(Driver& d, std::uint64_t watch_id) : d_(d), id_(watch_id) {}

  template <class Done> bool until(Done done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      refresh();
      if (done(latest_))
        return true;
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool until_path(const std::filesystem::path& p) {
    return until([&](const auto& m) { return m.contains(p.string()); });
  }
  const std::map<std::string, Seen>& latest() const { return latest_; }
  const Seen& at(const std::filesystem::path& p) const { return latest_.at(p.string()); }
  std::size_t count() const { return count_; }

private:
  void refresh() {
    latest_.clear();
    count_ = 0;
    for (const auto& e : d_.events())
      if (e.name == "watch-batch" && e.payload["watch_id"] == id_)
        take(e.payload);
  }
  void take(const json::Value& batch) {
    EXPECT_TRUE(batch["timestamp"].is_number_unsigned());
    EXPECT_FALSE(batch["events"].empty());
    std::set<std::string> paths;
    for (const auto& e : batch["events"]) {
      const auto path = e["path"].get<std::string>();
      EXPECT_TRUE(paths.insert(path).second) << "two events for " << path << " in one batch";
      latest_[path] = {e["kind"].get<std::string>(), e["is_dir"].get<bool>(), e["content"], count_};
    }
    ++count_;
  }
  Driver& d_;
  std::uint64_t id_;
  std::map<std::string, Seen> latest_;
  std::size_t count_ = 0;
};

TEST(Watch, StartRejectsBadRequestsBeforeTakingAnId) {
  TempDir t;
  Driver d;
  auto call = [&](const json::Value& paths, const json::Value& opts) {
    return d.call("watch_start", json::Object{{"paths", paths}, {"options", opts}});
  };
  const json::Value here = json::Array{t.path().string()};
  struct Case {
    json::Value paths;
    json::Value opts;
    std::string error;
  };
  const Case cases[] = {
      {json::Array{}, options(true), "At least one path must be provided"},
      {json::Array{(t / "missing").string(), "/no/such/tarn"}, options(true),
       "No valid paths to watch"},
      {here, json::Object{{"debounce_ms", 5}},
       "invalid args `options` for command `watch_start`: missing field `recursive`"},
      {here, json::Object{{"recursive", true}, {"debounce_ms", -1}},
       "invalid args `options` for command `watch_start`: invalid value: integer `-1`, expected "
       "u64"},
      {here, json::Array{true},
       "invalid args `options` for command `watch_start`: invalid length 1, expected struct "
       "WatchOptions with 5 elements"},
  };
  for (const auto& c : cases) {
    auto r = call(c.paths, c.opts);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // The options are read as written: a key given twice is refused, the array form may not be
  // longer than the record.
  const std::pair<std::string, std::string> written[] = {
      {R"({"paths":[],"options":{"recursive":true,"recursive":false}})",
       "invalid args `options` for command `watch_start`: duplicate field `recursive`"},
      {R"({"paths":[],"options":[true,null,null,null,null,null]})",
       "invalid args `options` for command `watch_start`: trailing characters"},
  };
  for (const auto& [text, error] : written) {
    auto r = d.call_text("watch_start", text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
  // Both arguments are decoded before the paths are looked at.
  auto no_options = d.call("watch_start", json::Object{{"paths", json::Array{}}});
  ASSERT_FALSE(no_options);
  EXPECT_EQ(no_options.error(), "invalid args `options` for command `watch_start`: command "
                                "watch_start missing required key options");
  auto bad =
      call(here, json::Object{{"recursive", true}, {"ignore_patterns", json::Array{"ok", "["}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid pattern '[': ")) << bad.error();
  // The bad pattern consumed id 1; the array form with nulls is complete.
  auto ok = call(json::Array{t.path().string(), (t / "missing").string()},
                 json::Array{false, nullptr, nullptr, nullptr, nullptr});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, 2);
}

TEST(Watch, RegistryCommands) {
  TempDir t;
  Driver d;
  EXPECT_EQ(*d.call("watch_list"), json::Array{});
  EXPECT_EQ(start(d, t.path(), json::Object{{"recursive", false}}), 1u);
  EXPECT_EQ(start(d, t.path(), options(true)), 2u);
  auto list = *d.call("watch_list");
  EXPECT_EQ(std::set<std::uint64_t>(list.begin(), list.end()), (std::set<std::uint64_t>{1, 2}));
  EXPECT_EQ(*d.call("watch_is_active", json::Object{{"id", 1}}), true);

  auto missing =
      d.call("watch_update_patterns", json::Object{{"id", 99}, {"patterns", json::Array{"["}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Watch session 99 not found");
  auto bad =
      d.call("watch_update_patterns", json::Object{{"id", 1}, {"patterns", json::Array{"["}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid pattern '[': ")) << bad.error();

  EXPECT_EQ(*d.call("watch_stop", json::Object{{"id", 1}}), nullptr);
  auto again = d.call("watch_stop", json::Object{{"id", 1}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Watch session 1 not found");
  EXPECT_EQ(*d.call("watch_is_active", json::Object{{"id", 1}}), false);
  EXPECT_EQ(*d.call("watch_list"), json::Array{2});
  EXPECT_EQ(d.close(), 0);
}

// Each step runs in one shell command, well inside one quiet period, and is checked on the
// merged outcome.
TEST(Watch, ChangesWithinAQuietPeriodAreMergedPerPath) {
  TempDir t;
  Driver d;
  const auto id = start(d, t.path(), options(true, 500));
  Batches b(d, id);
  const auto a = t / "a.txt";
  const auto gone = t / "gone.txt";

  ASSERT_EQ(sh("touch " + q(a) + " && echo one >> " + q(a) + " && touch " + q(gone) + " && rm " +
               q(gone)),
            0);
  ASSERT_TRUE(
      b.until([&](const auto& m) { return m.contains(a.string()) && m.contains(gone.string()); }));
  EXPECT_EQ(b.at(a).kind, "modified");
  EXPECT_FALSE(b.at(a).is_dir);
  EXPECT_EQ(b.at(a).content, nullptr); // no content without emit_content
  EXPECT_EQ(b.at(gone).kind, "deleted");
  EXPECT_FALSE(b.at(gone).is_dir);

  ASSERT_EQ(sh("rm " + q(a) + " && : > " + q(a)), 0); // touch would also change attributes
  const auto before = b.count();
  ASSERT_TRUE(b.until([&](const auto& m) { return m.at(a.string()).batch >= before; }));
  EXPECT_EQ(b.at(a).kind, "created");

  const auto c = t / "c.txt";
  ASSERT_EQ(sh("mv " + q(a) + " " + q(c)), 0);
  ASSERT_TRUE(b.until_path(c));
  EXPECT_EQ(b.at(c).kind, "renamed_to");
  EXPECT_EQ(b.at(a).kind, "renamed_from");
  EXPECT_FALSE(b.at(a).is_dir);
  EXPECT_EQ(b.at(a).content, nullptr);
  EXPECT_EQ(b.at(a).batch, b.at(c).batch); // both halves in one batch
}

TEST(Watch, NewFolderTreesAreReportedWhole) {
  TempDir t;
  const auto w = t / "w";
  std::filesystem::create_directories(w);
  write_file(t / "src/p/q/deep.txt", "x");
  write_file(t / "src/top.txt", "x");
  Driver d;
  const auto id = start(d, w, options(true, 200));
  Batches b(d, id);
  ASSERT_EQ(sh("mkdir -p " + q(w / "a/b/c") + " && echo hi > " + q(w / "a/b/c/f.txt") +
               " && cp -r " + q(t / "src") + " " + q(w / "a/copy")),
            0);
  const std::map<std::string, bool> expected = {{"a", true},
                                                {"a/b", true},
                                                {"a/b/c", true},
                                                {"a/b/c/f.txt", false},
                                                {"a/copy", true},
                                                {"a/copy/p", true},
                                                {"a/copy/p/q", true},
                                                {"a/copy/top.txt", false},
                                                {"a/copy/p/q/deep.txt", false}};
  ASSERT_TRUE(b.until([&](const auto& m) {
    for (const auto& [rel, dir] : expected)
      if (!m.contains((w / rel).string()))
        return false;
    return true;
  })) << b.latest().size();
  for (const auto& [rel, dir] : expected) {
    const auto& e = b.at(w / rel);
    EXPECT_EQ(e.is_dir, dir) << rel;
    EXPECT_TRUE(e.kind == "created" || e.kind == "modified") << rel << " " << e.kind;
  }
  // The new folders are watched themselves.
  ASSERT_EQ(sh("echo later > " + q(w / "a/copy/p/q/later.txt")), 0);
  EXPECT_TRUE(b.until_path(w / "a/copy/p/q/later.txt"));
}

TEST(Watch, FiltersContentsAndPatternUpdates) {
  TempDir t;
  Driver d;
  const auto id = start(d, t.path(),
                        json::Object{{"recursive", true},
                                     {"debounce_ms", 200},
                                     {"file_extensions", json::Array{"TXT"}},
                                     {"ignore_patterns", json::Array{"node_modules"}},
                                     {"emit_content", true}});
  Batches b(d, id);
  std::filesystem::create_directories(t / "node_modules");
  ASSERT_EQ(sh("printf 'hello\\n' > " + q(t / "a.txt") + " && echo x > " + q(t / "b.md") +
               " && echo y > " + q(t / "node_modules/c.txt") + " && printf '\\377' > " +
               q(t / "bin.txt")),
            0);
  ASSERT_TRUE(b.until([&](const auto& m) {
    return m.contains((t / "a.txt").string()) && m.contains((t / "bin.txt").string());
  }));
  EXPECT_EQ(b.at(t / "a.txt").content, "hello\n");
  EXPECT_EQ(b.at(t / "bin.txt").content, nullptr); // not UTF-8
  EXPECT_FALSE(b.latest().contains((t / "b.md").string()));
  EXPECT_FALSE(b.latest().contains((t / "node_modules/c.txt").string()));

  // Patterns replaced: now *.txt files under "skip" are ignored, node_modules no longer is.
  ASSERT_EQ(*d.call("watch_update_patterns",
                    json::Object{{"id", id}, {"patterns", json::Array{"**/skip/*.txt"}}}),
            nullptr);
  std::filesystem::create_directories(t / "skip");
  ASSERT_EQ(sh("echo 1 > " + q(t / "skip/x.txt") + " && echo 2 > " + q(t / "node_modules/d.txt")),
            0);
  ASSERT_TRUE(b.until_path(t / "node_modules/d.txt"));
  EXPECT_FALSE(b.latest().contains((t / "skip/x.txt").string()));
  ASSERT_EQ(*d.call("watch_update_patterns", json::Object{{"id", id}, {"patterns", json::Array{}}}),
            nullptr);
  ASSERT_EQ(sh("echo 3 > " + q(t / "skip/x.txt")), 0);
  EXPECT_TRUE(b.until_path(t / "skip/x.txt"));
}

TEST(Watch, NonRecursiveAndSingleFileWatches) {
  TempDir t;
  std::filesystem::create_directories(t / "dir/sub");
  write_file(t / "file.txt", "1");
  Driver d;
  const auto dir_id = start(d, t / "dir", options(false, 100));
  const auto file_id = start(d, t / "file.txt", options(true, 100));
  ASSERT_EQ(sh("echo x > " + q(t / "dir/sub/inner") + " && echo y > " + q(t / "dir/top") +
               " && echo 2 >> " + q(t / "file.txt") + " && echo z > " + q(t / "other.txt")),
            0);
  Batches dir(d, dir_id);
  ASSERT_TRUE(dir.until_path(t / "dir/top"));
  EXPECT_FALSE(dir.latest().contains((t / "dir/sub/inner").string()));
  // The single file's watch: that file alone, under the path as given.
  Batches file(d, file_id);
  ASSERT_TRUE(file.until_path(t / "file.txt"));
  EXPECT_EQ(file.latest().size(), 1u);
  EXPECT_EQ(file.at(t / "file.txt").kind, "modified");
}

// A change queued but not yet emitted when the watch stops is dropped.
TEST(Watch, NoBatchAfterStop) {
  TempDir t;
  Driver d;
  const auto first = start(d, t.path(), options(true, 1500));
  ASSERT_EQ(sh("echo x > " + q(t / "before-stop")), 0);
  std::this_thread::sleep_for(100ms); // lets the change reach the loop; not an assertion
  ASSERT_EQ(*d.call("watch_stop", json::Object{{"id", first}}), nullptr);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(sh("echo x > " + q(t / "after-stop")), 0);
  // A second watch proves that events still flow.
  const auto second = start(d, t.path(), options(true, 50));
  Batches b(d, second);
  ASSERT_EQ(sh("echo y > " + q(t / "probe")), 0);
  ASSERT_TRUE(b.until_path(t / "probe"));
  // Past the first watch's quiet period: its batch would be out by now.
  std::this_thread::sleep_until(stopped + 2500ms);
  for (const auto& e : d.events())
    EXPECT_NE(e.payload["watch_id"], first) << json::to_string(e.payload);
}

// Children that rewrite the first byte of each file in turn, without pause, until they are
// killed or a minute has passed.
class Rewriters {
public:
  Rewriters(const std::vector<std::filesystem::path>& files, int count) {
    for (const auto& f : files)
      fds_.push_back(open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    const auto until = std::chrono::steady_clock::now() + 60s;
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
    for (auto& c : children_)
      if (!c.reaped && waitpid(c.pid, nullptr, WNOHANG) == c.pid)
        c.reaped = true;
    return std::none_of(children_.begin(), children_.end(),
                        [](const Child& c) { return c.reaped; });
  }

private:
  struct Child {
    pid_t pid;
    bool reaped;
  };
  std::vector<int> fds_;
  std::vector<Child> children_;
};

// watch_stop, and the command behind it, answer while the changes go on: the stop does not wait
// for the watched folder to fall quiet. Many ignore patterns make the event filter slower than the
// writers, so the watcher's queue never runs dry.
TEST(Watch, StopAnswersWhileChangesNeverPause) {
  TempDir t;
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 400; ++i)
    files.push_back(t / ("f" + std::to_string(i)));
  json::Array patterns;
  for (int i = 0; i < 500; ++i)
    patterns.push_back("*.never" + std::to_string(i));
  Driver d;
  const auto id = start(
      d, t.path(), json::Object{{"recursive", true}, {"ignore_patterns", std::move(patterns)}});
  Rewriters writers(files, 4);
  std::this_thread::sleep_for(1s); // lets the changes pile up; not an assertion
  const auto stop = d.send("watch_stop", json::Object{{"id", id}});
  const auto list = d.send("watch_list");
  auto stopped = d.wait_answer(stop);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, nullptr);
  auto listed = d.wait_answer(list);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, json::Array{});
  EXPECT_TRUE(writers.running()) << "watch_stop answered only once the changes stopped";
}

// Options that run tarn in a user namespace of its own whose inotify watch limit is `limit`; none
// where this system gives user namespaces no limit of their own.
std::optional<DriverOptions> with_watch_limit(int limit) {
  const std::string set_limit =
      "echo " + std::to_string(limit) + " > /proc/sys/user/max_inotify_watches";
  if (sh("unshare -U -r sh -c '" + set_limit + "' 2>/dev/null") != 0)
    return std::nullopt;
  DriverOptions o;
  o.launcher = {"unshare", "-U", "-r", "sh", "-c", set_limit + " && exec \"$@\"", "sh"};
  return o;
}

// The lines of standard error that begin with "watch: ".
std::vector<std::string> watch_lines(Driver& d) {
  std::vector<std::string> out;
  std::istringstream in(d.stderr_text());
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("watch: "))
      out.push_back(line);
  return out;
}

// Once a running watch cannot watch a new folder for the inotify watch limit, it says so on
// standard error, naming that folder, once per watch; the folders it watches go on reporting.
TEST(Watch, TheWatchLimitIsToldOncePerWatch) {
  auto opts = with_watch_limit(40);
  if (!opts)
    GTEST_SKIP() << "user namespaces with their own inotify limit are not available";
  TempDir t;
  const auto w1 = t / "w1";
  const auto w2 = t / "w2";
  std::filesystem::create_directories(w1);
  std::filesystem::create_directories(w2);
  Driver d(*opts);
  const auto id1 = start(d, w1, options(true, 100));
  const auto id2 = start(d, w2, options(true, 100));
  // 120 new folders for the 38 watches left: both watches run out.
  ASSERT_EQ(sh("cd " + q(t.path()) +
               " && for i in $(seq 1 60); do mkdir w1/d$i w2/d$i && echo x > w1/d$i/f; done"),
            0);
  const auto both_told = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (watch_lines(d).size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return watch_lines(d).size() >= 2;
  };
  ASSERT_TRUE(both_told()) << d.stderr_text();
  ASSERT_EQ(sh("echo y > " + q(w1 / "after") + " && echo y > " + q(w2 / "after") + " && echo y > " +
               q(w1 / "d1/after")),
            0);
  Batches b1(d, id1);
  Batches b2(d, id2);
  EXPECT_TRUE(b1.until_path(w1 / "after"));
  EXPECT_TRUE(b1.until_path(w1 / "d1/f"));
  EXPECT_TRUE(b1.until_path(w1 / "d1/after"));
  EXPECT_TRUE(b2.until_path(w2 / "after"));

  const auto lines = watch_lines(d);
  ASSERT_EQ(lines.size(), 2u) << d.stderr_text();
  const std::string tail = ": inotify watch limit reached (fs.inotify.max_user_watches=40)";
  std::set<std::string> watches;
  for (const auto& line : lines) {
    ASSERT_TRUE(line.ends_with(tail)) << line;
    const std::string folder =
        line.substr(std::strlen("watch: cannot watch "), line.size() - tail.size() - 20);
    ASSERT_TRUE(line.starts_with("watch: cannot watch ")) << line;
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    watches.insert(std::filesystem::path(folder).parent_path().string());
  }
  EXPECT_EQ(watches, (std::set<std::string>{w1.string(), w2.string()}));
}

} // namespace
} // namespace tarn::test
