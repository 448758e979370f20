// The watch pipeline: kind names, the batch payload, merging, contents and the debounce loop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tarn/json/read.hpp"
#include "tarn/workspace/watch/watch_pipeline.hpp"

namespace tarn::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sub kind stays at its default here; these three read as "created", "modified" and "deleted".
constexpr WatcherEventKind kCreate{WatchTopKind::create};
constexpr WatcherEventKind kModify{WatchTopKind::modify};
constexpr WatcherEventKind kRemove{WatchTopKind::remove};
constexpr WatcherEventKind kFrom{WatchTopKind::modify, WatchSubKind::name, WatchRenameMode::from};
constexpr WatcherEventKind kTo{WatchTopKind::modify, WatchSubKind::name, WatchRenameMode::to};

TEST(WatchPipeline, KindNames) {
  using T = WatchTopKind;
  using S = WatchSubKind;
  using R = WatchRenameMode;
  struct Case {
    WatcherEventKind kind;
    std::string_view name;
  };
  // A sub kind can turn a known top kind into "unknown": creating or removing a folder does, a
  // metadata change does not. For name changes the rename mode decides, and only from and to get
  // names of their own.
  const Case cases[] = {
      {{T::create, S::any}, "created"},
      {{T::create, S::file}, "created"},
      {{T::create, S::folder}, "unknown"},
      {{T::create, S::other}, "unknown"},
      {{T::modify, S::any}, "modified"},
      {{T::modify, S::data}, "modified"},
      {{T::modify, S::metadata}, "modified"},
      {{T::modify, S::name, R::from}, "renamed_from"},
      {{T::modify, S::name, R::to}, "renamed_to"},
      {{T::modify, S::name, R::any}, "renamed"},
      {{T::modify, S::name, R::both}, "renamed"},
      {{T::modify, S::name, R::other}, "renamed"},
      {{T::modify, S::other}, "unknown"},
      {{T::remove, S::any}, "deleted"},
      {{T::remove, S::file}, "deleted"},
      {{T::remove, S::folder}, "unknown"},
      {{T::remove, S::other}, "unknown"},
      {{T::any}, "unknown"},
      {{T::access}, "unknown"},
      {{T::other}, "unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(watch_kind_name(c.kind), c.name) << c.name;
}

TEST(WatchPipeline, BatchPayloadKeepsItsKeyOrder) {
  // The first event has a quote in its path and no content. The payload is compared as text, so
  // this pins the escaping, the key order and that absent content is written as null instead of
  // losing its key.
  WatchBatch b{7,
               {{"/p/a\"b", "created", false, std::nullopt}, {"/p/d", "modified", true, "x\n"}},
               1700000000123};
  EXPECT_EQ(write_watch_batch(b),
            R"({"watch_id":7,"events":[{"path":"/p/a\"b","kind":"created","is_dir":false,)"
            R"("content":null},{"path":"/p/d","kind":"modified","is_dir":true,"content":"x\n"}],)"
            R"("timestamp":1700000000123})");
}

TEST(WatchPipeline, MergeKeepsTheNewestChangeOfEachPath) {
  // Entries are keyed by path components, so "/p//a/" replaces the change held for "/p/a", and
  // "/p/./c" the one for "/p/c". Seven changes leave three entries.
  MergedWatchEvents m;
  for (auto e : std::vector<PendingWatchEvent>{{"/p/a", kCreate, false},
                                               {"/p/b", kCreate, false},
                                               {"/p/a", kModify, false},
                                               {"/p/b", kRemove, false},
                                               {"/p/c", kRemove, false},
                                               {"/p/c", kCreate, true},
                                               {"/p//a/", kModify, true}})
    m.add(std::move(e));
  // Merged as they arrive: a flood of changes to known paths holds no more than the paths.
  for (int i = 0; i < 100000; ++i)
    m.add({i % 2 ? "/p/b" : "/p/./c", kRemove, false});
  // The flood ends with both paths removed, c under the text "/p/./c". These two set the final
  // state that the checks below expect: b deleted, c created.
  m.add({"/p/b", kRemove, false});
  m.add({"/p/c", kCreate, true});
  EXPECT_EQ(m.size(), 3u);
  // take() is called on an rvalue: it hands the entries out, and m is not used afterwards.
  auto merged = std::move(m).take();
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].path, "/p//a/"); // same components: the newer one, path text included
  EXPECT_TRUE(merged[0].is_dir);
  EXPECT_EQ(watch_kind_name(merged[1].kind), "deleted");
  EXPECT_EQ(watch_kind_name(merged[2].kind), "created");
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the X's in place, so it needs a writable string rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "tarn-watch-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  // Runs also when an ASSERT returns early from the test, so no tree is left behind.
  ~TempDir() { fs::remove_all(path); }
};

// The stream is a temporary: it is flushed and closed at the end of the statement, so the next
// reader sees the whole text. Binary mode keeps the byte count exact, which the size limit test
// relies on.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(WatchPipeline, ContentOnlyForSmallUtf8RegularFiles) {
  TempDir t;
  // The limit is inclusive: a file of exactly kMaxWatchContentBytes is carried, and one byte more
  // gives no content at all, not a shortened text.
  const std::string exact(kMaxWatchContentBytes, 'a');
  write(t.path / "exact", exact);
  write(t.path / "over", exact + "a");
  // 0xE9 opens a longer UTF-8 sequence that never follows, so this file is not valid UTF-8.
  write(t.path / "latin1", "caf\xe9");
  write(t.path / "utf8", "café\n");
  // The file stays on disk, so its missing content below can only come from the remove kind, not
  // from a failed read.
  write(t.path / "gone", "still here");
  fs::create_directory(t.path / "dir");
  fs::create_symlink(t.path / "utf8", t.path / "link");
  auto p = [&](const char* name) { return (t.path / name).string(); };
  const std::vector<PendingWatchEvent> merged = {
      {p("exact"), kModify, false}, {p("over"), kCreate, false},    {p("latin1"), kModify, false},
      {p("utf8"), kTo, false},      {p("gone"), kRemove, false},    {p("dir"), kCreate, true},
      {p("link"), kModify, false},  {p("missing"), kModify, false}, {p("utf8"), kFrom, false}};
  auto with = collect_watch_events_with_content(merged, true);
  // Each entry keeps its place whether or not it could be read; the checks below go by index.
  ASSERT_EQ(with.size(), merged.size());
  EXPECT_EQ(with[0].content, exact);
  EXPECT_EQ(with[1].content, std::nullopt);
  EXPECT_EQ(with[2].content, std::nullopt);
  EXPECT_EQ(with[3].content, "café\n");
  EXPECT_EQ(with[4].content, std::nullopt); // removals never carry content
  EXPECT_EQ(with[5].content, std::nullopt);
  EXPECT_EQ(with[6].content, "café\n"); // links are followed
  EXPECT_EQ(with[7].content, std::nullopt);
  EXPECT_EQ(with[8].kind, "renamed_from");
  // With the flag off even the readable files carry nothing.
  for (const auto& e : collect_watch_events_with_content(merged, false))
    EXPECT_EQ(e.content, std::nullopt);
}

TEST(WatchPipeline, PathsWithoutUnicodeFormAreReplaced) {
  auto events = collect_watch_events_with_content({{"/p/a\xff", kCreate, false}}, false);
  EXPECT_EQ(events[0].path, "/p/a\xEF\xBF\xBD");
}

// A running io_context and the batches its debounce loops emit.
class Loop : public ::testing::Test {
protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters. stop() makes run() return even while a loop still has a timer pending, as
  // after the longest quiet period, and the join must come before the members go, because the
  // emitter uses the mutex and the list from that thread.
  void TearDown() override {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  // The emitter runs on the io_context thread while the test waits on its own, so the list is
  // touched only under the mutex. It captures this, so the fixture must outlive the running
  // thread.
  WatchEmitter emitter() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      batches_.push_back(*json::parse(text));
      cv_.notify_all();
    };
  }
  // False means the limit passed first. The predicate also counts batches that came before the
  // call, so no wake-up is lost; the long limit costs time only when a test fails.
  bool wait_batches(std::size_t n, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return batches_.size() >= n; });
  }
  // Returns a copy, so tests can index it without the lock while a loop may still append.
  std::vector<json::Value> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }

  boost::asio::io_context io_;
  // Keeps run() from returning before a test has spawned its loop. It is built from io_, so it
  // must be declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json::Value> batches_;
};

TEST_F(Loop, OneQuietPeriodGivesOneMergedBatch) {
  auto h = spawn_debounce(io_, emitter(), 3, 50, false);
  h.sender.send({"/p/a", kCreate, false});
  h.sender.send({"/p/a", kModify, false});
  h.sender.send({"/p/b", kCreate, false});
  h.sender.send({"/p/b", kRemove, false});
  h.sender.send({"/p/c", kRemove, false});
  h.sender.send({"/p/c", kCreate, false});
  ASSERT_TRUE(wait_batches(1));
  auto b = batches()[0];
  EXPECT_EQ(b["watch_id"], 3);
  EXPECT_TRUE(b["timestamp"].is_number_unsigned());
  // Collected by path, so the check does not depend on the order of events within the batch.
  std::map<std::string, std::string> kinds;
  for (const auto& e : b["events"])
    kinds[e["path"].get<std::string>()] = e["kind"].get<std::string>();
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                       {"/p/a", "modified"}, {"/p/b", "deleted"}, {"/p/c", "created"}}));
}

TEST_F(Loop, ChangesInsideTheQuietPeriodPostponeTheBatch) {
  auto h = spawn_debounce(io_, emitter(), 1, 1000, false);
  // The gaps of about 5 ms are far below the 1000 ms quiet period, so none of them lets a batch
  // out and all 30 paths land in one.
  for (int i = 0; i < 30; ++i) {
    h.sender.send({"/p/f" + std::to_string(i), kModify, false});
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(wait_batches(1));
  EXPECT_EQ(batches()[0]["events"].size(), 30u);
  // A new round starts empty: the second batch holds this change alone, not the 30 already sent.
  h.sender.send({"/p/later", kModify, false});
  ASSERT_TRUE(wait_batches(2));
  EXPECT_EQ(batches()[1]["events"].size(), 1u);
}

TEST_F(Loop, StopDropsQueuedChangesAndEndsTheLoop) {
  auto h = spawn_debounce(io_, emitter(), 1, 200, false);
  h.sender.send({"/p/a", kModify, false});
  // Comes before the 200 ms of quiet have passed, so the first change is still waiting when the
  // stop arrives.
  h.stop.trigger();
  // The loop ends at its next tick; from then on the channel refuses messages.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // send returns false once the loop has ended. The changes accepted until then must be dropped
  // too.
  while (h.sender.send({"/p/b", kModify, false}))
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  std::this_thread::sleep_for(400ms); // longer than the quiet period: nothing may come
  EXPECT_TRUE(batches().empty());
}

TEST_F(Loop, TheLongestQuietPeriodNeverEndsEarly) {
  // Such a count of milliseconds does not fit the signed clock types. If it wrapped to a negative
  // wait, the batch would come at once, and the 300 ms below would show it.
  auto h = spawn_debounce(io_, emitter(), 1, std::numeric_limits<std::uint64_t>::max(), false);
  h.sender.send({"/p/a", kModify, false});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(batches().empty());
  h.stop.trigger();
}

TEST_F(Loop, ClosingEveryEndEndsTheLoopWithoutABatch) {
  auto kept = spawn_debounce(io_, emitter(), 1, 100, false);
  // A copied sender is a further sending end of the same channel. Giving up the first one must
  // therefore leave the loop running.
  WatchSender second = kept.sender;
  kept.sender = WatchSender();
  second.send({"/p/kept", kModify, false}); // one end is still open: the batch comes
  ASSERT_TRUE(wait_batches(1));

  auto closed = spawn_debounce(io_, emitter(), 2, 100, false);
  closed.sender.send({"/p/dropped", kModify, false});
  closed.sender = WatchSender(); // the last end: the loop ends, its queue is dropped
  std::this_thread::sleep_for(400ms);
  // The one batch is still that of watch 1, so watch 2 sent nothing although its 100 ms passed
  // four times over.
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(batches()[0]["watch_id"], 1);
}

// After a tick that finds nothing the loop's timer stops; a change, the stop and the release of
// the last sending end each start it again.
TEST_F(Loop, AnIdleLoopWakesForTheNextChange) {
  // With a quiet period of 0 a change need not wait for silence, so each of the two sends gets its
  // own batch.
  auto h = spawn_debounce(io_, emitter(), 5, 0, false);
  std::this_thread::sleep_for(100ms); // lets the loop go idle; not an assertion
  h.sender.send({"/p/a", kCreate, false});
  ASSERT_TRUE(wait_batches(1));
  std::this_thread::sleep_for(100ms);
  // The loop has gone idle again after emitting, so waking it must work more than once.
  h.sender.send({"/p/b", kCreate, false});
  ASSERT_TRUE(wait_batches(2));
  EXPECT_EQ(batches()[1]["events"][0]["path"], "/p/b");
  EXPECT_EQ(batches()[1]["events"].size(), 1u);
}

TEST_F(Loop, AnIdleLoopEndsOnStopAndOnClose) {
  // A loop holds its emitter until it ends.
  auto stopped_token = std::make_shared<int>();
  auto closed_token = std::make_shared<int>();
  // The weak pointers show when the loops are gone. Each token is moved into its emitter, because
  // a shared pointer kept here would hold it alive and the wait below would never finish.
  const std::weak_ptr<int> stopped_alive = stopped_token, closed_alive = closed_token;
  auto stopped = spawn_debounce(
      io_, [t = std::move(stopped_token)](const std::string&) {}, 1, 0, false);
  auto closed = spawn_debounce(
      io_, [t = std::move(closed_token)](const std::string&) {}, 2, 0, false);
  std::this_thread::sleep_for(100ms); // lets both go idle
  // One loop is ended by the stop, the other by releasing its last sending end; both must wake
  // from idle to notice.
  stopped.stop.trigger();
  closed.sender = WatchSender();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!stopped_alive.expired() || !closed_alive.expired()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  // Only this handle still has its sender; the other gave its own up to close the channel.
  EXPECT_FALSE(stopped.sender.send({"/p/a", kModify, false}));
}

// A loop ends with its io_context; the handles may outlive both.
TEST(WatchPipeline, HandlesOutliveTheLoopsIoContext) {
  // Declared outside the block so that it outlives the io_context.
  DebounceHandles h;
  {
    boost::asio::io_context io;
    h = spawn_debounce(
        io, [](const std::string&) {}, 1, 0, false);
    io.run_for(50ms); // the first tick, after which the loop is idle
  }
  EXPECT_FALSE(h.sender.send({"/p/a", kModify, false})); // dropped: the loop is gone
  // On an idle loop the stop and the release of the sender would each start the timer again. Here
  // the io_context is destroyed, so neither may touch it.
  h.stop.trigger();
  h = {};
}

TEST_F(Loop, TheFilterDropsIgnoredAndUnlistedPathsAndMarksFolders) {
  TempDir t;
  // A folder whose name passes the extension filter, to show that is_dir comes from the disk: the
  // change itself carries the same kCreate for every path.
  fs::create_directory(t.path / "lib.ts");
  auto h = spawn_debounce(io_, emitter(), 9, 0, false);
  auto ignore = std::make_shared<SharedIgnoreSet>(*compile_ignore_patterns({"node_modules"}));
  WatchEventFilter filter(ignore, build_extension_set({"ts"}), h.sender);
  const auto p = [&](const char* n) { return (t.path / n).string(); };
  // A failure report queues nothing, so the one batch below comes from the change alone.
  filter.on_watcher_event(WatcherReport(std::unexpected(WatcherFailure{"watch failed"})));
  // One change with several paths gives one event for each path that passes. "node_modules/x.ts"
  // has a listed extension but is ignored, "Makefile" and "b.js" are not listed, which leaves
  // "a.ts" and "lib.ts".
  filter.on_watcher_event(WatcherChange{
      kCreate, {p("node_modules/x.ts"), p("a.ts"), p("Makefile"), p("lib.ts"), p("b.js")}});
  ASSERT_TRUE(wait_batches(1));
  const auto batch = batches()[0];
  std::map<std::string, bool> dirs;
  for (const auto& e : batch["events"])
    dirs[e["path"].get<std::string>()] = e["is_dir"].get<bool>();
  EXPECT_EQ(dirs, (std::map<std::string, bool>{{p("a.ts"), false}, {p("lib.ts"), true}}));
}

// A folder the watch limit keeps out is told on standard error the first time only, per watch;
// other failures say nothing, and changes go on being queued.
TEST_F(Loop, TheFirstFolderKeptOutByTheWatchLimitIsToldOncePerWatch) {
  TempDir t;
  auto h = spawn_debounce(io_, emitter(), 4, 0, false);
  // No ignore set and no extension list let every path through. Both filters share one sender, but
  // each remembers for itself whether it has spoken, so "/w/a" and "/v/c" are told and "/w/b" is
  // not.
  WatchEventFilter first(nullptr, std::nullopt, h.sender);
  WatchEventFilter second(nullptr, std::nullopt, h.sender);
  // The trailing true marks the failure as caused by the watch limit; the filter goes by this
  // flag, and the plain failure below leaves it unset.
  const auto limit = [](const std::string& folder) {
    return WatcherReport(std::unexpected(WatcherFailure{"cannot watch " + folder +
                                                            ": inotify watch limit reached "
                                                            "(fs.inotify.max_user_watches=40)",
                                                        true}));
  };
  testing::internal::CaptureStderr();
  // Stays silent and does not use up the first time: the limit report after it is still told.
  first.on_watcher_event(WatcherReport(std::unexpected(WatcherFailure{"cannot watch /w/x: no"})));
  first.on_watcher_event(limit("/w/a\xff"));
  first.on_watcher_event(limit("/w/b"));
  first.on_watcher_event(WatcherChange{kCreate, {(t.path / "f").string()}});
  second.on_watcher_event(limit("/v/c"));
  // The whole captured text is compared, so any extra line from the silent reports would fail the
  // test. The 0xFF byte of the folder name comes out as the replacement character.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "watch: cannot watch /w/a\xEF\xBF\xBD: inotify watch limit reached "
            "(fs.inotify.max_user_watches=40)\n"
            "watch: cannot watch /v/c: inotify watch limit reached "
            "(fs.inotify.max_user_watches=40)\n");
  ASSERT_TRUE(wait_batches(1));
  EXPECT_EQ(batches()[0]["events"][0]["path"], (t.path / "f").string());
}

} // namespace
} // namespace tarn::workspace
