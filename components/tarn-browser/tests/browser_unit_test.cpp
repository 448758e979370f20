// Pure parts of the browser component: the executable search, event lines, cutting, the profile
// folders left on the way out, and the DevTools connection and session against a scripted peer
// on the other end of the pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "eventually.hpp"
#include "tarn/browser/cdp.hpp"
#include "tarn/browser/launch.hpp"
#include "tarn/browser/session.hpp"
#include "tarn/browser/tools.hpp"
#include "tarn/write_all.hpp"

namespace tarn::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

// Scratch folder for one test, removed with its whole content when the object goes out of scope,
// so it has to outlive the paths a test takes from it.
class TempDir {
public:
  // mkdtemp replaces the XXXXXX in place and returns a pointer into t, hence the mutable t.data();
  // path_ has to copy the name before t is destroyed.
  TempDir() {
    std::string t = (fs::temp_directory_path() / "tarn-browser-test-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Makes the missing parent folders first, since an ofstream cannot create them. No execute bit
  // is set, so the search cases below rely on a plain regular file being accepted as a browser.
  fs::path touch(const fs::path& rel) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << "#!/bin/sh\n";
    return path_ / rel;
  }

private:
  fs::path path_;
};

TEST(FindBrowser, SearchOrderAndExplicitPath) {
  TempDir t;
  const auto a = t.touch("a/chromium");
  t.touch("b/chromium");
  // b holds both names while a holds only chromium. With B first, the ungoogled name wins inside
  // b; with A first, a/chromium wins although the preferred name exists further along the path.
  t.touch("b/ungoogled-chromium");
  t.touch("c/chromium.exe");
  fs::create_directories(t.path() / "dir/chromium");
  const std::string A = (t.path() / "a").string(), B = (t.path() / "b").string(),
                    C = (t.path() / "c").string(), D = (t.path() / "dir").string();
  const std::string not_found = "launch: không tìm thấy Chromium — cài ungoogled-chromium "
                                "(pacman -S ungoogled-chromium) hoặc đặt setting "
                                "tarn.browser.executable";
  // An explicit exe takes precedence over the search path and its failure does not fall back to
  // the search: a/chromium exists in the last two cases, yet they expect an error. Blankness is
  // tested on the exe, but its value is used untrimmed, which is why the padded path shows up
  // after two spaces in its message.
  struct Case {
    std::optional<std::string> path, exe;
    std::string expect; // the path, or the error text
  } cases[] = {
      {A + ":" + B, std::nullopt, a.string()}, // directory order before name order
      {B + ":" + A, std::nullopt, B + "/ungoogled-chromium"},
      {C, std::nullopt, not_found}, // no suffix matching
      {D, std::nullopt, not_found}, // a directory is not an executable
      {std::nullopt, std::nullopt, not_found},
      {A, std::string("   "), a.string()}, // a blank explicit path counts as absent
      {A, a.string(), a.string()},
      {A, " " + a.string(), "launch: tarn.browser.executable =  " + a.string() + " không tồn tại"},
      {A, D + "/chromium", "launch: tarn.browser.executable = " + D + "/chromium không tồn tại"},
  };
  // A path and an error text share the one expect column, because a success is compared by its
  // value and a failure by its message.
  for (const auto& c : cases) {
    auto r = find_browser(c.path, c.exe);
    EXPECT_EQ(r ? *r : r.error().message(), c.expect) << c.path.value_or("<none>");
  }
}

TEST(FindBrowser, EmptyEntryIsTheWorkingDirectory) {
  TempDir t;
  t.touch("chromium");
  // The working directory belongs to the whole process. It is put back before the assertions,
  // since a failing ASSERT leaves the test at once, and before TempDir removes the folder it
  // points to.
  const auto old = fs::current_path();
  fs::current_path(t.path());
  // The trailing colon splits the path into a folder that does not exist and an empty entry, and
  // only the empty entry can match.
  auto r = find_browser(std::string("/nonexistent-dir:"), std::nullopt);
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error().message();
  // The result is the bare relative name, without "./" or the absolute folder in front.
  EXPECT_EQ(*r, "chromium");
}

TEST(Events, LinesFromMessages) {
  const std::string long250(250, 'x');
  // No line means the message must file nothing: an aborted load, a status below 400 (399) or not
  // an integer (404.5), an unknown method, or a message that is not an object. Missing fields do
  // not suppress a line but fall back to defaults, such as type "log" or the text "failed". An
  // argument without value or description gives an empty string, so [{}, "b"] prints two spaces
  // before b.
  struct Case {
    const char* message;
    std::optional<std::string> line;
  } cases[] = {
      {R"({"method":"Runtime.consoleAPICalled","params":{"type":"warn","args":[{"type":"string","value":"a"},{"value":1},{"value":true},{"description":"Object"},{"value":null}]}})",
       "console.warn: a 1 true Object null"},
      {R"({"method":"Runtime.consoleAPICalled"})", "console.log: "},
      {R"({"method":"Runtime.consoleAPICalled","params":{"args":[{},{"value":"b"}]}})",
       "console.log:  b"},
      {R"({"method":"Runtime.exceptionThrown","params":{"exceptionDetails":{"text":"Uncaught","exception":{"description":"Error: boom\r\n    at x"}}}})",
       "exception: Error: boom"},
      {R"({"method":"Runtime.exceptionThrown","params":{"exceptionDetails":{"text":"Uncaught"}}})",
       "exception: Uncaught"},
      {R"({"method":"Runtime.exceptionThrown","params":{}})", "exception: exception"},
      {R"({"method":"Network.loadingFailed","params":{"errorText":"net::ERR_CONNECTION_REFUSED"}})",
       "net-fail net::ERR_CONNECTION_REFUSED"},
      {R"({"method":"Network.loadingFailed","params":{"errorText":"x net::ERR_ABORTED y"}})",
       std::nullopt},
      {R"({"method":"Network.loadingFailed","params":7})", "net-fail failed"},
      {R"({"method":"Network.responseReceived","params":{"response":{"status":404,"url":"http://h/x"}}})",
       "http 404 http://h/x"},
      {R"({"method":"Network.responseReceived","params":{"response":{"status":399,"url":"u"}}})",
       std::nullopt},
      {R"({"method":"Network.responseReceived","params":{"response":{"status":404.5,"url":"u"}}})",
       std::nullopt},
      {R"({"method":"Page.loadEventFired","params":{}})", std::nullopt},
      {R"({"method":7})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  // A fresh connection for each case keeps a line left by one message from being counted for the
  // next. No pipe is needed, as the messages are handed straight to the handler.
  for (const auto& c : cases) {
    CdpConnection conn;
    handle_cdp_message(conn, Value::parse(c.message));
    auto lines = conn.take_events();
    if (c.line) {
      // This has to be an ASSERT, because lines[0] on an empty vector would be undefined
      // behaviour.
      ASSERT_EQ(lines.size(), 1u) << c.message;
      EXPECT_EQ(lines[0], *c.line);
    } else {
      EXPECT_TRUE(lines.empty()) << c.message;
    }
  }

  CdpConnection conn;
  Value e =
      Value::parse(R"({"method":"Runtime.exceptionThrown","params":{"exceptionDetails":{}}})");
  // The text has 250 x's, a newline and a second line. Only the first line is used, and it is cut
  // to 200 characters, with the ellipsis added on top of those 200 and the "exception: " prefix
  // not counted among them.
  e["params"]["exceptionDetails"]["text"] = long250 + "\nsecond";
  handle_cdp_message(conn, e);
  EXPECT_EQ(conn.take_events().at(0), "exception: " + std::string(200, 'x') + "…");
}

TEST(Events, QueueKeepsTheNewest200) {
  CdpConnection conn;
  // One event more than the queue holds: 201 are filed, value 1 is pushed out, and 2 to 201 remain
  // in order.
  for (int i = 1; i <= 201; ++i)
    handle_cdp_message(conn, Value{{"method", "Runtime.consoleAPICalled"},
                                   {"params", {{"args", {{{"value", i}}}}}}});
  auto lines = conn.take_events();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "console.log: 2");
  EXPECT_EQ(lines.back(), "console.log: 201");
  // Taking the events also empties the queue, so a later take does not return the same lines
  // again.
  EXPECT_EQ(conn.event_count(), 0u);
}

// The two cutters measure differently: truncate_chars counts characters, cut_output counts bytes.
// Both leave text that just fits unchanged and add their mark only when something was cut.
TEST(Cutting, OnCharacterBoundaries) {
  EXPECT_EQ(truncate_chars("héllo", 5), "héllo");
  // Two characters are kept, which is three bytes here, because é takes two.
  EXPECT_EQ(truncate_chars("héllo", 2), "hé…");
  EXPECT_EQ(truncate_chars("😀😀😀", 1), "😀…");
  EXPECT_EQ(truncate_chars("", 0), "");

  const std::string marker = "\n…(đã cắt bớt)";
  // Pins the marker's length in bytes. It comes on top of the limit, so "abcd" cut at 3 gives 3 +
  // 22 = 25 bytes.
  EXPECT_EQ(marker.size(), 22u);
  EXPECT_EQ(cut_output("abc", 3), "abc");
  EXPECT_EQ(cut_output("abcd", 3), "abc" + marker);
  // "é" is two bytes: a limit inside it keeps the bytes before it.
  EXPECT_EQ(cut_output("aé", 2), "a" + marker);
  // The emoji occupies bytes 2 to 5 of the text. A limit of 4 falls inside it and keeps only "a";
  // a limit of 5 ends right behind it and keeps it whole.
  EXPECT_EQ(cut_output("a😀b", 4), "a" + marker);
  EXPECT_EQ(cut_output("a😀b", 5), "a😀" + marker);
}

// A value of the wrong type, a missing key and arguments that are not an object all give the empty
// string, so a caller cannot tell these cases apart.
TEST(Args, StrArgOrEmpty) {
  EXPECT_EQ(str_arg_or_empty(Value{{"url", "x"}}, "url"), "x");
  EXPECT_EQ(str_arg_or_empty(Value{{"url", 1}}, "url"), "");
  EXPECT_EQ(str_arg_or_empty(Value{{"u", "x"}}, "url"), "");
  EXPECT_EQ(str_arg_or_empty(Value("url"), "url"), "");
}

// A refused file:// URL is named by its percent-decoded path made valid UTF-8: each maximal
// invalid subsequence of the decoded bytes becomes one U+FFFD; valid sequences stay.
TEST(FileUrls, RefusalNamesTheDecodedPathAsValidUtf8) {
  // The root is resolved before use because the refusal quotes it, and the same string must go
  // into both the call and the expected tail.
  const std::string root = fs::canonical(fs::temp_directory_path()).string();
  const std::string tail =
      " nằm ngoài workspace " + root + " — tool chỉ được chạm file trong workspace.";
  const std::string bad = "\xEF\xBF\xBD"; // U+FFFD
  // E2 82 is a valid start of a three-byte character that breaks off, so the pair becomes one
  // mark, as do the three bytes F0 9F 98. ED A0 80 would encode a surrogate: A0 may not follow ED,
  // so none of the bytes join up and three marks result. C0 cannot start a character at all, which
  // makes C0 AF two marks.
  const std::pair<std::string, std::string> cases[] = {
      {"file:///etc/%FF%FE", "/etc/" + bad + bad},
      {"file:///etc/%C3%A9t%C3%A9", "/etc/\xC3\xA9t\xC3\xA9"},
      {"file:///etc/%E2%82x", "/etc/" + bad + "x"},
      {"file:///etc/%F0%9F%98%80%F0%9F%98", "/etc/\xF0\x9F\x98\x80" + bad},
      {"file:///etc/%ED%A0%80", "/etc/" + bad + bad + bad},
      {"file:///etc/%C0%AFx", "/etc/" + bad + bad + "x"},
  };
  for (const auto& [url, path] : cases)
    EXPECT_EQ(file_url_refusal(root, url), "JAIL: " + path + tail) << url;
}

TEST(Profiles, FoldersOfContextsStillAliveGoOnTheWayOut) {
  // Held by pointer so the context can stay alive across remove_profile_folders() and be destroyed
  // by hand afterwards.
  auto alive = std::make_unique<ToolContext>();
  auto profile = alive->profile_dir();
  ASSERT_TRUE(profile);
  std::string dropped;
  {
    ToolContext ctx;
    // Copied out, since the path is checked after the context that owns the folder is gone.
    dropped = *ctx.profile_dir();
  }
  EXPECT_FALSE(fs::exists(dropped));
  // Leaves a file in the profile so that its removal has to cope with a folder that is not empty.
  // The stream creates no folders, so this relies on profile_dir() having made tmp.
  std::ofstream(fs::path(*profile) / "tmp" / "scratch") << "x";
  remove_profile_folders();
  EXPECT_FALSE(fs::exists(*profile));
  alive.reset(); // a context dropped afterwards finds nothing to remove
}

// The definitions are checked by position, so reordering them breaks this test. The schemas are
// compared as dumped text, which also pins the key order.
TEST(ToolDefinitions, NamesAndSchemas) {
  auto defs = browser_tool_definitions();
  ASSERT_EQ(defs.size(), 5u);
  EXPECT_EQ(defs[0].name, "browser_open");
  EXPECT_EQ(
      defs[0].parameters.dump(),
      R"j({"properties":{"url":{"description":"URL cần mở (localhost:5173 tự thêm http://)","type":"string"}},"required":["url"],"type":"object"})j");
  EXPECT_EQ(defs[3].parameters["required"], Value::parse(R"(["ref","text"])"));
  // With nothing mandatory, the "required" key is left out rather than being an empty list.
  EXPECT_FALSE(defs[1].parameters.contains("required"));
  EXPECT_EQ(defs[4].parameters.dump(), R"({"properties":{},"type":"object"})");
}

// A scripted DevTools peer on the browser's side of the pipe: each message the connection sends
// is recorded and handed to `answer`, whose texts go back, each followed by a NUL. The peer ends
// (closing its side) when `answer` gives nullopt or the connection closes its side.
class Peer {
public:
  using Answer = std::function<std::optional<std::vector<std::string>>(const Value& message)>;
  // Two pipes, one for each direction. The peer's two ends move into the thread's closure, so
  // returning from the thread function is what closes them and lets the connection see the end of
  // the stream.
  explicit Peer(Answer answer) {
    int to[2], from[2];
    // O_CLOEXEC keeps the ends out of any program the process executes; a stray copy of a write
    // end would hold back the end of file that the tests wait for.
    EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
    ours_to_ = UniqueFd(to[1]);
    ours_from_ = UniqueFd(from[0]);
    thread_ = std::thread([this, answer = std::move(answer), in = UniqueFd(to[0]),
                           out = UniqueFd(from[1])]() mutable {
      std::string pending;
      char buf[65536];
      while (true) {
        // Buffered bytes are searched before reading again, because one read may bring several
        // messages; reading first could block while a complete message is already waiting.
        const auto nul = pending.find('\0');
        if (nul == std::string::npos) {
          const ssize_t n = ::read(in.get(), buf, sizeof buf);
          // Zero means the connection closed its side, a negative value that the read failed.
          // Either one ends the peer, and an unfinished message is dropped.
          if (n <= 0)
            return;
          pending.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        Value message = Value::parse(pending.substr(0, nul));
        pending.erase(0, nul + 1);
        {
          // Recorded before it is answered, so once a call has returned with its answer, seen()
          // already contains that call. The lock is released before answer runs.
          std::lock_guard lock(mu_);
          seen_.push_back(message);
        }
        auto texts = answer(message);
        if (!texts)
          return;
        // A text may contain a NUL of its own, in which case one write carries several messages.
        for (const auto& t : *texts)
          if (!write_all(out.get(), t + std::string(1, '\0')))
            return;
      }
    });
  }
  // The join returns only after the thread has seen its input close. The connection holds that
  // write end, so it must be destroyed before the peer, which is why the tests declare it after
  // the peer; in the opposite order the join would hang.
  ~Peer() {
    ours_to_.reset(); // in case the connection was never made
    thread_.join();
  }
  // Gives both ends away, so it can be used once for a peer.
  CdpConnection connect() {
    return CdpConnection::over_pipe(std::move(ours_to_), std::move(ours_from_));
  }
  // What the connection sent, compact JSON, in order.
  std::vector<std::string> seen() {
    // The peer thread may still be appending while the test reads, so the list is dumped under the
    // lock and returned as a copy.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : seen_)
      out.push_back(m.dump());
    return out;
  }

private:
  UniqueFd ours_to_, ours_from_;
  // Guards seen_, which the peer thread fills and the test thread reads.
  std::mutex mu_;
  std::vector<Value> seen_;
  std::thread thread_;
};

using Texts = std::optional<std::vector<std::string>>;

// The variable exists only so that its initializer runs before the tests. Without it, writing to a
// pipe whose reader is gone would kill the test process with SIGPIPE instead of failing with an
// error.
const bool kNoSigpipe = [] {
  process::ignore_sigpipe(); // as the core does: a write to a closed pipe is an error
  return true;
}();

TEST(Cdp, CallMatchesIdsAndFilesEvents) {
  std::vector<std::string> seen;
  {
    Peer peer([](const Value& m) -> Texts {
      // The connection numbers its calls from 1, so the cases follow the order of the calls below.
      switch (m["id"].get<int>()) {
      case 1:
        // Text that is not JSON is passed over without ending the call. An id that is a string or
        // negative does not count as an answer's, so during a call those two messages are filed as
        // events.
        return std::vector<std::string>{
            "not json",
            R"({"id":"1","method":"Runtime.consoleAPICalled","params":{"args":[{"value":"str-id"}]}})",
            R"({"id":-1,"method":"Runtime.consoleAPICalled","params":{"args":[{"value":"neg-id"}]}})",
            R"({"id":0,"result":{"late":true}})", // an old id: dropped without a line
            R"({"id":1,"result":{"ok":1}})"};
      case 2:
        // An error without a message is reported with the fallback text "CDP error".
        return std::vector<std::string>{R"({"id":2,"error":{"code":-32000}})"};
      case 3:
        return std::vector<std::string>{R"({"id":3,"error":{"message":"No target"}})"};
      case 4:
        // An answer with neither result nor error is a success whose value is null.
        return std::vector<std::string>{R"({"id":4})"};
      case 5: // never answered in time
        return std::vector<std::string>{
            R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":"during-timeout"}]}})"};
      case 6:
        // The late answer to call 5 comes first and must not be taken for the answer to call 6. It
        // also shows that a call timing out while it waits leaves the connection usable.
        return std::vector<std::string>{R"({"id":5,"result":{}})",
                                        R"({"id":6,"result":{"six":6}})"};
      default: // id 7: the peer closes mid-call
        return std::nullopt;
      }
    });
    CdpConnection conn = peer.connect();
    auto r = conn.call("Target.getTargets", Value::object());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Value::parse(R"({"ok":1})"));
    EXPECT_EQ(conn.take_events(),
              (std::vector<std::string>{"console.log: str-id", "console.log: neg-id"}));
    // The third argument is sent as a top-level "sessionId", as seen[1] checks below.
    r = conn.call("Page.navigate", Value{{"url", "x"}}, std::string("S1"));
    EXPECT_EQ(r.error().message(), "protocol: Page.navigate: CDP error");
    r = conn.call("Target.attachToTarget", Value::object());
    EXPECT_EQ(r.error().message(), "protocol: Target.attachToTarget: No target");
    r = conn.call("Page.enable", Value::object());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    // Shortened so that the unanswered call ends quickly, then raised again so that a slow machine
    // does not fail the calls that are answered.
    conn.call_timeout = 300ms;
    r = conn.call("Runtime.enable", Value::object());
    EXPECT_EQ(r.error().message(), "timeout: waiting for Runtime.enable");
    conn.call_timeout = 60s;
    r = conn.call("Network.enable", Value::object());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Value::parse(R"({"six":6})"));
    // An event read while a call was waiting is kept even though that call timed out.
    EXPECT_EQ(conn.take_events(), std::vector<std::string>{"console.log: during-timeout"});
    r = conn.call("Page.reload", Value::object());
    EXPECT_EQ(r.error().message(), "transport: socket closed");
    r = conn.call("Page.reload", Value::object());
    EXPECT_EQ(r.error().kind, BrowserError::Kind::Transport);
    // Seven calls used ids 1 to 7. The eighth found the stream ended and failed without taking an
    // id or sending anything, which the seven recorded messages confirm.
    EXPECT_EQ(conn.next_id, 8u);
    conn.pump_events(5s); // returns at once on an ended stream
    seen = peer.seen();
  }
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0], R"({"id":1,"method":"Target.getTargets","params":{}})");
  EXPECT_EQ(seen[1], R"({"id":2,"method":"Page.navigate","params":{"url":"x"},"sessionId":"S1"})");
}

// Messages reach the connection cut anywhere and several to one write; a lone surrogate escape in
// one reads as U+FFFD and the message still counts.
TEST(Cdp, MessagesAreSplitAtNulWhereverTheReadsEnd) {
  // Larger than the 64 KiB a Linux pipe holds by default, so this answer has to be put together
  // from several reads.
  std::string big(200000, 'x');
  Peer peer([&](const Value& m) -> Texts {
    if (m["id"] == 1)
      return std::vector<std::string>{
          R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":"a"}]}})" +
              std::string(1, '\0') +
              R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":"T\ud800x"}]}})",
          R"({"id":1,"result":{"big":")" + big + R"("}})"};
    return std::nullopt;
  });
  CdpConnection conn = peer.connect();
  auto r = conn.call("Runtime.evaluate", Value::object());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["big"], big);
  EXPECT_EQ(conn.take_events(),
            (std::vector<std::string>{"console.log: a", "console.log: T\uFFFDx"}));
}

// A message may take 64 MiB; one byte more fails the connection for good.
TEST(Cdp, AMessageOver64MiBIsATransportFailure) {
  const std::size_t limit = std::size_t{64} << 20;
  const std::string head = R"({"id":1,"result":{"s":")", tail = R"("}})";
  Peer peer([&](const Value& m) -> Texts {
    // The filler that brings head, filler and tail to exactly 64 MiB, or 67108864 bytes. The NUL
    // that ends the message is not counted.
    const std::size_t room = limit - head.size() - tail.size();
    if (m["id"] == 1)
      return std::vector<std::string>{head + std::string(room, 'y') + tail};
    if (m["id"] == 2)
      return std::vector<std::string>{head + std::string(room + 1, 'y') + tail};
    // An empty list sends nothing but keeps the peer open, whereas nullopt would close it and
    // could show up as a different error.
    return std::vector<std::string>{};
  });
  CdpConnection conn = peer.connect();
  auto r = conn.call("Runtime.evaluate", Value::object());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["s"].get_ref<const std::string&>().size(), limit - head.size() - tail.size());
  r = conn.call("Runtime.evaluate", Value::object());
  EXPECT_EQ(r.error().message(), "transport: message exceeds 67108864 bytes");
  r = conn.call("Page.reload", Value::object());
  EXPECT_EQ(r.error().message(), "transport: message exceeds 67108864 bytes");
}

// What arrives after a call's answer waits in the pipe for the next read: a pump files the
// events, drops whatever has an "id" (a string one included), and ends at once with the stream.
TEST(Cdp, PumpFilesEventsDropsAnswersAndEndsWithTheStream) {
  Peer peer([](const Value& m) -> Texts {
    if (m["id"] != 1)
      return std::nullopt;
    return std::vector<std::string>{
        R"({"id":1,"result":{}})",
        R"({"id":"x","method":"Runtime.consoleAPICalled","params":{"args":[{"value":"x"}]}})",
        R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":"one"}]}})",
        R"({"id":9,"result":{}})",
        R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":"two"}]}})"};
  });
  CdpConnection conn = peer.connect();
  ASSERT_TRUE(conn.call("Page.enable", Value::object()));
  // The call returns at its own answer and leaves the rest unread, so no event has been filed yet.
  EXPECT_TRUE(conn.take_events().empty());
  // The events follow the answer in the pipe; on a loaded machine the peer may write them late.
  test::eventually(
      [&] {
        conn.pump_events(100ms);
        return conn.event_count() >= 2;
      },
      60s, 0ms);
  EXPECT_EQ(conn.take_events(), (std::vector<std::string>{"console.log: one", "console.log: two"}));
  // This second message makes the peer quit, which gives the pump below an ended stream.
  EXPECT_EQ(conn.call("Page.close", Value::object()).error().message(), "transport: socket closed");
  conn.pump_events(60s); // returns at once on an ended stream
}

TEST(Cdp, APeerThatStopsReadingCostsTheWriteItsLimit) {
  int to[2], from[2];
  ASSERT_EQ(::pipe2(to, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from, O_CLOEXEC), 0);
  // Both ends must stay open. A closed reader would make the write fail at once, and a closed
  // writer would look like the end of the stream, so neither would reach the time limit.
  UniqueFd peer_in(to[0]), peer_out(from[1]); // held, never read
  CdpConnection conn = CdpConnection::over_pipe(UniqueFd(to[1]), UniqueFd(from[0]));
  conn.call_timeout = 500ms;
  // Far more than the pipe holds, so the write waits on the peer.
  auto r = conn.call("Runtime.evaluate", Value{{"expression", std::string(16 << 20, 'x')}});
  EXPECT_EQ(r.error().message(), "timeout: writing Runtime.evaluate");
  // The write that timed out may have left part of a message in the pipe, and another one would
  // run into it. The connection therefore stays failed, and this call reports a transport error
  // instead of writing.
  r = conn.call("Page.reload", Value::object());
  EXPECT_EQ(r.error().message(), "transport: write timed out");
}

// A target the browser attaches is let run only once its Fetch guard answered; the guard's
// requests are answered on the session that holds them.
TEST(Cdp, AttachedTargetsRunOnlyOnceGuarded) {
  // Builds the JSON of an event; without a session the "sessionId" key is left out altogether.
  auto event = [](const std::string& method, const std::string& params,
                  const std::string& session = "") {
    return R"({"method":")" + method + R"(","params":)" + params +
           (session.empty() ? "" : R"(,"sessionId":")" + session + R"(")") + "}";
  };
  Peer peer([&](const Value& m) -> Texts {
    const std::string method = m["method"].get<std::string>();
    const auto id = std::to_string(m["id"].get<std::uint64_t>());
    if (method == "Page.enable") // two targets attach, paused; a third never attached asks
      return std::vector<std::string>{
          event("Target.attachedToTarget",
                R"({"sessionId":"A","targetInfo":{"targetId":"TA"},"waitingForDebugger":true})"),
          event("Target.attachedToTarget",
                R"({"sessionId":"B","targetInfo":{"targetId":"TB"},"waitingForDebugger":true})"),
          event("Fetch.requestPaused",
                R"({"requestId":"r0","request":{"url":"file:///x/in.html"}})", "Z"),
          R"({"id":)" + id + R"(,"result":{}})"};
    // A's guard is accepted and B's is refused, so only A may be let run.
    if (method == "Fetch.enable")
      return m["sessionId"] == "A"
                 ? std::vector<std::string>{R"({"id":)" + id + R"(,"result":{}})"}
                 : std::vector<std::string>{
                       R"({"id":)" + id + R"(,"error":{"message":"'Fetch.enable' wasn't found"}})"};
    if (method == "Runtime.runIfWaitingForDebugger")
      return std::vector<std::string>{
          event("Fetch.requestPaused",
                R"({"requestId":"r1","request":{"url":"file:///x/in.html"}})", "A"),
          event("Fetch.requestPaused", R"({"requestId":"r2","request":{"url":"file:///x/sub/"}})",
                "A"),
          event("Fetch.requestPaused",
                R"({"requestId":"r3","request":{"url":"file:///etc/passwd"}})", "A"),
          event("Target.detachedFromTarget", R"({"sessionId":"A"})"),
          event("Fetch.requestPaused",
                R"({"requestId":"r4","request":{"url":"file:///x/in.html"}})", "A")};
    return std::vector<std::string>{R"({"id":)" + id + R"(,"result":{}})"};
  });
  CdpConnection conn = peer.connect();
  // Each kind of result leads to its own Fetch command: a body is served with status 200 and
  // base64 encoded ("hi" becomes "aGk="), a folder is left to the browser to continue, and nullopt
  // fails the request with AccessDenied.
  conn.guard_targets([](std::string_view url) -> std::optional<CdpConnection::ServedFile> {
    if (url == "file:///x/in.html")
      return CdpConnection::ServedFile{.body = "hi", .content_type = "text/html"};
    if (url == "file:///x/sub/")
      return CdpConnection::ServedFile{.folder = true};
    return std::nullopt;
  });
  // The attach events are handled while this call waits, which sends the two guards as ids 2 and
  // 3. The peer writes this call's answer before it reads them, so their answers are read during
  // or after the next call, and A's run command gets id 5, behind Runtime.enable.
  ASSERT_TRUE(conn.call("Page.enable", Value::object()));
  ASSERT_TRUE(conn.call("Runtime.enable", Value::object()));
  // The events come in one burst that ends with the detach and a request after it; the pump
  // after the detach leaves room for that request, which must go unanswered.
  test::eventually(
      [&] {
        conn.pump_events(100ms);
        return !conn.session_of("TA");
      },
      60s, 0ms);
  conn.pump_events(500ms);
  EXPECT_EQ(conn.session_of("TA"), std::nullopt); // detached
  // B is still attached although its guard failed, but the list below holds no run command for it,
  // so it stays paused.
  EXPECT_EQ(conn.session_of("TB"), "B");
  const auto seen = peer.seen();
  // The whole list is compared, so what is missing counts too: no reply to r0 on the unknown
  // session Z, and none to r4, which came after A was detached.
  const std::vector<std::string> expected = {
      R"({"id":1,"method":"Page.enable","params":{}})",
      R"({"id":2,"method":"Fetch.enable","params":{"patterns":[{"urlPattern":"file:*"}]},"sessionId":"A"})",
      R"({"id":3,"method":"Fetch.enable","params":{"patterns":[{"urlPattern":"file:*"}]},"sessionId":"B"})",
      R"({"id":4,"method":"Runtime.enable","params":{}})",
      R"({"id":5,"method":"Runtime.runIfWaitingForDebugger","params":{},"sessionId":"A"})",
      R"({"id":6,"method":"Fetch.fulfillRequest","params":{"body":"aGk=","requestId":"r1","responseCode":200,"responseHeaders":[{"name":"Content-Type","value":"text/html"}]},"sessionId":"A"})",
      R"({"id":7,"method":"Fetch.continueRequest","params":{"requestId":"r2"},"sessionId":"A"})",
      R"({"id":8,"method":"Fetch.failRequest","params":{"errorReason":"AccessDenied","requestId":"r3"},"sessionId":"A"})",
  };
  EXPECT_EQ(seen, expected);
}

TEST(Session, AttachTakesTheAutoAttachedSessionOfItsPage) {
  const std::string attached =
      R"({"method":"Target.attachedToTarget","params":{"sessionId":"S","targetInfo":{"targetId":"T","type":"page"},"waitingForDebugger":true}})";
  const std::string attached_without_session =
      R"({"method":"Target.attachedToTarget","params":{"targetInfo":{"targetId":"T"}}})";
  // An empty error means that attaching must succeed. A method without an entry in answers gets an
  // empty result, so a case lists only the replies that matter to it.
  struct Case {
    const char* what;
    std::map<std::string, std::vector<std::string>> answers; // by method; "$" is the id
    std::string error;
    std::vector<std::string> methods; // the methods sent, in order
  } cases[] = {
      {"no target id",
       {{"Target.createTarget", {R"({"id":$,"result":{"targetId":5}})"}}},
       "protocol: createTarget: thiếu targetId",
       {"Target.setAutoAttach", "Target.createTarget"}},
      {"attached without a session",
       {{"Target.createTarget",
         {attached_without_session, R"({"id":$,"result":{"targetId":"T"}})"}}},
       "protocol: attachToTarget: thiếu sessionId",
       {"Target.setAutoAttach", "Target.createTarget"}},
      {"never attached",
       {{"Target.createTarget", {R"({"id":$,"result":{"targetId":"T"}})"}}},
       "timeout: waiting for Target.attachedToTarget",
       {"Target.setAutoAttach", "Target.createTarget"}},
      {"an enable fails",
       {{"Target.createTarget", {attached, R"({"id":$,"result":{"targetId":"T"}})"}},
        {"Runtime.enable", {R"({"id":$,"error":{"message":"nope"}})"}}},
       "protocol: Runtime.enable: nope",
       {"Target.setAutoAttach", "Target.createTarget", "Fetch.enable", "Page.enable",
        "Runtime.runIfWaitingForDebugger", "Runtime.enable"}},
      // The event may come after the answer.
      {"attached late",
       {{"Target.createTarget", {R"({"id":$,"result":{"targetId":"T"}})", attached}}},
       "",
       {"Target.setAutoAttach", "Target.createTarget", "Fetch.enable", "Page.enable",
        "Runtime.runIfWaitingForDebugger", "Runtime.enable", "Network.enable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> methods;
    std::vector<std::string> seen;
    {
      Peer peer([&](const Value& m) -> Texts {
        const std::string id = std::to_string(m["id"].get<std::uint64_t>());
        std::vector<std::string> out;
        auto it = c.answers.find(m["method"].get<std::string>());
        if (it == c.answers.end()) {
          out.push_back(R"({"id":)" + id + R"(,"result":{}})");
          return out;
        }
        // Iterates by copy, because the placeholder is replaced in the text and the table has to
        // stay as it is.
        for (std::string a : it->second) {
          if (auto at = a.find('$'); at != std::string::npos)
            a.replace(at, 1, id);
          out.push_back(a);
        }
        return out;
      });
      CdpConnection conn = peer.connect();
      // The "never attached" case runs into this limit, so it sets how long that case takes.
      conn.call_timeout = 2s;
      // The session takes over the connection. The process is default-constructed, as the scripted
      // peer plays the browser's part.
      auto session = BrowserSession::attach_page(std::move(conn), BrowserProcess());
      EXPECT_EQ(session ? "" : session.error().message(), c.error);
      if (session) {
        EXPECT_EQ(session->session_id, "S");
        // The page runs only after its guard's answer, and before its domains are used.
        session->conn.pump_events(200ms);
      }
      seen = peer.seen();
    }
    for (const auto& m : seen)
      methods.push_back(Value::parse(m)["method"].get<std::string>());
    // The list also shows where attaching stops: once Runtime.enable fails, Network.enable is not
    // sent, and without a session not even Fetch.enable is.
    EXPECT_EQ(methods, c.methods);
    ASSERT_GE(seen.size(), 2u);
    // Auto-attach with waiting is requested before the page is created, so the page comes up
    // attached and paused and can be guarded before it runs.
    EXPECT_EQ(
        seen[0],
        R"({"id":1,"method":"Target.setAutoAttach","params":{"autoAttach":true,"flatten":true,"waitForDebuggerOnStart":true}})");
    EXPECT_EQ(seen[1], R"({"id":2,"method":"Target.createTarget","params":{"url":"about:blank"}})");
  }
}

} // namespace
} // namespace tarn::browser
