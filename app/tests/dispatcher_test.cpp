// Dispatcher: exact matching, sync answers before return, async answers exactly once, and the
// registered table against the full command vocabulary.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "tarn/app/dispatcher.hpp"
#include "tarn/app/run.hpp"
#include "tarn/log.hpp"

namespace tarn::app {
namespace {

// Collects the replies of dispatched calls. Async handlers answer from another thread, so pushes
// are locked. The responders hold a plain pointer to this object, so it must outlive each call
// that has yet to answer.
struct Answers {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got; // (ok|err, text)

  desktop::Responder responder() {
    return {[this](std::string t) { push("ok", std::move(t)); },
            [this](std::string t) { push("err", std::move(t)); }};
  }
  void push(std::string kind, std::string text) {
    std::lock_guard lock(mutex);
    got.emplace_back(std::move(kind), std::move(text));
    cv.notify_all();
  }
  // The predicate is checked before the first wait, so answers that came in earlier count too. The
  // result is false when fewer than n answers are there after 60 seconds, which turns a lost
  // answer into a failed test and not a hang.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.size() >= n; });
  }
};

desktop::IncomingCall incoming(std::string cmd, Answers& a) {
  desktop::IncomingCall in;
  in.command = std::move(cmd);
  in.payload = json::Object{};
  in.responder = a.responder();
  return in;
}

// Gate for async_wait: 0 holds the handler, any other value lets it go. It outlives a single test,
// so a test must set it back to 0 before it dispatches async_wait.
std::atomic<int> g_release{0};

Reply sync_echo(Call& call) { return std::string("\"") + call.command() + "\""; }
Reply sync_fail(Call&) { return std::unexpected(std::string("it failed")); }
Reply async_wait(Call&) {
  // Holds its task until released, so a later call can overtake it.
  while (g_release.load() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::string("\"slow\"");
}
Reply async_fast(Call&) { return std::string("\"fast\""); }

class DispatcherTest : public ::testing::Test {
protected:
  // One of the two git names is a prefix of the other, so a lookup that compared only part of the
  // name could pick the wrong entry. The echo handler returns the name it ran under, which shows
  // the entry chosen.
  DispatcherTest() {
    table_.sync("sync_echo", sync_echo);
    table_.sync("sync_fail", sync_fail);
    table_.async("async_wait", async_wait);
    table_.async("async_fast", async_fast);
    table_.sync("git_push", sync_echo);
    table_.sync("git_push_detailed", sync_echo);
  }
  // Must stay above app_: members are built in declaration order and app_ is built from *backend_.
  // Destruction runs the other way, so the backend also outlives the app.
  std::unique_ptr<desktop::Backend> backend_ = desktop::make_headless_backend();
  App app_{*backend_};
  CommandTable table_;
};

TEST_F(DispatcherTest, SyncAnswersBeforeReturningAndMatchesExactly) {
  Answers a;
  EXPECT_TRUE(dispatch(app_, table_, incoming("git_push", a)));
  ASSERT_EQ(a.got.size(), 1u); // answered before dispatch returned
  EXPECT_EQ(a.got[0], (std::pair<std::string, std::string>{"ok", "\"git_push\""}));
  EXPECT_TRUE(dispatch(app_, table_, incoming("git_push_detailed", a)));
  EXPECT_EQ(a.got[1].second, "\"git_push_detailed\"");
  // Near misses: another case, a trailing space, one letter short of either name, and nothing at
  // all. Each one returns false from dispatch and still gets an error answer, so the caller is not
  // left waiting.
  for (std::string name : {"Git_push", "git_push ", "git_pus", "", "git_push_detaile"}) {
    EXPECT_FALSE(dispatch(app_, table_, incoming(name, a)));
    EXPECT_EQ(a.got.back(), (std::pair<std::string, std::string>{"err", "Command " + name + " not found"}));
  }
  // The return value only says that the command was found. A handler that fails still gives true,
  // and its error text goes out through the err side.
  EXPECT_TRUE(dispatch(app_, table_, incoming("sync_fail", a)));
  EXPECT_EQ(a.got.back(), (std::pair<std::string, std::string>{"err", "it failed"}));
}

TEST_F(DispatcherTest, AsyncAnswersExactlyOnceAndMayOvertake) {
  Answers a;
  g_release = 0;
  EXPECT_TRUE(dispatch(app_, table_, incoming("async_wait", a)));
  EXPECT_TRUE(dispatch(app_, table_, incoming("async_fast", a)));
  // The first answer can only be the fast one, because async_wait is held until g_release changes
  // below.
  ASSERT_TRUE(a.wait_for(1));
  EXPECT_EQ(a.got[0].second, "\"fast\""); // the second call answered first
  g_release = 1;
  ASSERT_TRUE(a.wait_for(2));
  EXPECT_EQ(a.got[1].second, "\"slow\"");
  // Leaves time for a surplus answer to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.got.size(), 2u);
}

TEST(PanicDeathTest, PanicEndsTheProcess) {
  // The statement runs in a child process, and the second argument is matched against what the
  // child wrote to standard error.
  EXPECT_DEATH(log::panic("broken invariant"), "broken invariant");
}

// Every registered command is part of the vocabulary with the right kind.
TEST(CommandTableTest, RegisteredCommandsMatchTheVocabulary) {
  auto backend = desktop::make_headless_backend();
  App app(*backend);
  CommandTable table;
  register_modules(table, app);
  std::map<std::string_view, CommandKind> known;
  for (const auto& c : known_commands())
    known.emplace(c.name, c.kind);
  // The map holds a name once, so this counts distinct names, while the sync count below walks the
  // list itself.
  ASSERT_EQ(known.size(), 318u);
  std::size_t sync_count = 0;
  for (const auto& c : known_commands())
    sync_count += c.kind == CommandKind::sync;
  EXPECT_EQ(sync_count, 168u);
  std::set<std::string_view> missing;
  for (const auto& [name, kind] : known)
    missing.insert(name);
  for (const auto& c : table.all()) {
    auto it = known.find(c.name);
    // An assertion that stops the test, since the next line dereferences the iterator.
    ASSERT_NE(it, known.end()) << "not a command of the interface: " << c.name;
    EXPECT_EQ(it->second, c.kind) << "wrong kind: " << c.name;
    missing.erase(c.name);
  }
  // Commands without a handler are only reported here; they do not fail the test.
  std::cout << "[ info ] " << missing.size() << " of 318 commands not built yet\n";
}

} // namespace
} // namespace tarn::app
