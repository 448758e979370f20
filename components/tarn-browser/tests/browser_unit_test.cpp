// Pure parts of the browser component: the DevTools announcement, the executable search, event
// lines, cutting, the profile folders left on the way out, and the DevTools connection against a
// scripted peer on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "tarn/browser/cdp.hpp"
#include "tarn/browser/launch.hpp"
#include "tarn/browser/session.hpp"
#include "tarn/browser/tools.hpp"

namespace tarn::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

TEST(DevtoolsUrl, Lines) {
  struct Case {
    std::string line;
    std::optional<std::string> url;
  } cases[] = {
      {"DevTools listening on ws://127.0.0.1:9222/devtools/browser/abc",
       "ws://127.0.0.1:9222/devtools/browser/abc"},
      {"[x] DevTools listening on ws://127.0.0.1:1/a and more words", "ws://127.0.0.1:1/a"},
      {"DevTools listening on \u00a0 ws://h:1/x\u3000tail", "ws://h:1/x"},
      {"DevTools listening on wss://127.0.0.1:1/a", std::nullopt},
      {"DevTools listening on", std::nullopt},
      {"DevTools listening onws://127.0.0.1:1/a", std::nullopt},
      {"something else", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(devtools_url_from_line(c.line), c.url) << c.line;
}

class TempDir {
public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "tarn-browser-test-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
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
  t.touch("b/ungoogled-chromium");
  t.touch("c/chromium.exe");
  fs::create_directories(t.path() / "dir/chromium");
  const std::string A = (t.path() / "a").string(), B = (t.path() / "b").string(),
                    C = (t.path() / "c").string(), D = (t.path() / "dir").string();
  const std::string not_found = "launch: không tìm thấy Chromium — cài ungoogled-chromium "
                                "(pacman -S ungoogled-chromium) hoặc đặt setting "
                                "tarn.browser.executable";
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
  for (const auto& c : cases) {
    auto r = find_browser(c.path, c.exe);
    EXPECT_EQ(r ? *r : r.error().message(), c.expect) << c.path.value_or("<none>");
  }
}

TEST(FindBrowser, EmptyEntryIsTheWorkingDirectory) {
  TempDir t;
  t.touch("chromium");
  const auto old = fs::current_path();
  fs::current_path(t.path());
  auto r = find_browser(std::string("/nonexistent-dir:"), std::nullopt);
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "chromium");
}

TEST(Events, LinesFromMessages) {
  const std::string long250(250, 'x');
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
  for (const auto& c : cases) {
    CdpConnection conn;
    handle_cdp_message(conn, Value::parse(c.message));
    auto lines = conn.take_events();
    if (c.line) {
      ASSERT_EQ(lines.size(), 1u) << c.message;
      EXPECT_EQ(lines[0], *c.line);
    } else {
      EXPECT_TRUE(lines.empty()) << c.message;
    }
  }

  CdpConnection conn;
  Value e =
      Value::parse(R"({"method":"Runtime.exceptionThrown","params":{"exceptionDetails":{}}})");
  e["params"]["exceptionDetails"]["text"] = long250 + "\nsecond";
  handle_cdp_message(conn, e);
  EXPECT_EQ(conn.take_events().at(0), "exception: " + std::string(200, 'x') + "…");
}

TEST(Events, QueueKeepsTheNewest200) {
  CdpConnection conn;
  for (int i = 1; i <= 201; ++i)
    handle_cdp_message(conn, Value{{"method", "Runtime.consoleAPICalled"},
                                   {"params", {{"args", {{{"value", i}}}}}}});
  auto lines = conn.take_events();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "console.log: 2");
  EXPECT_EQ(lines.back(), "console.log: 201");
  EXPECT_EQ(conn.event_count(), 0u);
}

TEST(Cutting, OnCharacterBoundaries) {
  EXPECT_EQ(truncate_chars("héllo", 5), "héllo");
  EXPECT_EQ(truncate_chars("héllo", 2), "hé…");
  EXPECT_EQ(truncate_chars("😀😀😀", 1), "😀…");
  EXPECT_EQ(truncate_chars("", 0), "");

  const std::string marker = "\n…(đã cắt bớt)";
  EXPECT_EQ(marker.size(), 22u);
  EXPECT_EQ(cut_output("abc", 3), "abc");
  EXPECT_EQ(cut_output("abcd", 3), "abc" + marker);
  // "é" is two bytes: a limit inside it keeps the bytes before it.
  EXPECT_EQ(cut_output("aé", 2), "a" + marker);
  EXPECT_EQ(cut_output("a😀b", 4), "a" + marker);
  EXPECT_EQ(cut_output("a😀b", 5), "a😀" + marker);
}

TEST(Args, StrArgOrEmpty) {
  EXPECT_EQ(str_arg_or_empty(Value{{"url", "x"}}, "url"), "x");
  EXPECT_EQ(str_arg_or_empty(Value{{"url", 1}}, "url"), "");
  EXPECT_EQ(str_arg_or_empty(Value{{"u", "x"}}, "url"), "");
  EXPECT_EQ(str_arg_or_empty(Value("url"), "url"), "");
}

// A refused file:// URL is named by its percent-decoded path made valid UTF-8: each maximal
// invalid subsequence of the decoded bytes becomes one U+FFFD; valid sequences stay.
TEST(FileUrls, RefusalNamesTheDecodedPathAsValidUtf8) {
  const std::string root = fs::canonical(fs::temp_directory_path()).string();
  const std::string tail =
      " nằm ngoài workspace " + root + " — tool chỉ được chạm file trong workspace.";
  const std::string bad = "\xEF\xBF\xBD"; // U+FFFD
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
  auto alive = std::make_unique<ToolContext>();
  auto profile = alive->profile_dir();
  ASSERT_TRUE(profile);
  std::string dropped;
  {
    ToolContext ctx;
    dropped = *ctx.profile_dir();
  }
  EXPECT_FALSE(fs::exists(dropped));
  std::ofstream(fs::path(*profile) / "tmp" / "scratch") << "x";
  remove_profile_folders();
  EXPECT_FALSE(fs::exists(*profile));
  alive.reset(); // a context dropped afterwards finds nothing to remove
}

TEST(ToolDefinitions, NamesAndSchemas) {
  auto defs = browser_tool_definitions();
  ASSERT_EQ(defs.size(), 5u);
  EXPECT_EQ(defs[0].name, "browser_open");
  EXPECT_EQ(
      defs[0].parameters.dump(),
      R"j({"properties":{"url":{"description":"URL cần mở (localhost:5173 tự thêm http://)","type":"string"}},"required":["url"],"type":"object"})j");
  EXPECT_EQ(defs[3].parameters["required"], Value::parse(R"(["ref","text"])"));
  EXPECT_FALSE(defs[1].parameters.contains("required"));
  EXPECT_EQ(defs[4].parameters.dump(), R"({"properties":{},"type":"object"})");
}

// A scripted DevTools peer: accepts one WebSocket on 127.0.0.1 and runs `script` on it.
namespace net = boost::asio;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;
using Socket = ws::stream<tcp::socket>;

class Peer {
public:
  explicit Peer(std::function<void(Socket&)> script)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        Socket s(acceptor_.accept());
        s.accept();
        script(s);
      } catch (const std::exception&) {
        // the client went away
      }
    });
  }
  ~Peer() {
    acceptor_.close();
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/devtools/x";
  }

private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

Value read_json(Socket& s) {
  boost::beast::flat_buffer b;
  s.read(b);
  return Value::parse(boost::beast::buffers_to_string(b.data()));
}
void send(Socket& s, const std::string& text, bool binary = false) {
  s.binary(binary);
  s.write(net::buffer(text));
}

TEST(Cdp, CallMatchesIdsAndFilesEvents) {
  std::vector<std::string> seen;
  {
    Peer peer([&](Socket& s) {
      Value m = read_json(s);
      seen.push_back(m.dump());
      send(s, "not json");
      send(
          s,
          R"({"id":"1","method":"Runtime.consoleAPICalled","params":{"args":[{"value":"str-id"}]}})");
      send(
          s,
          R"({"id":-1,"method":"Runtime.consoleAPICalled","params":{"args":[{"value":"neg-id"}]}})");
      send(s, "bin", true);
      send(s, R"({"id":0,"result":{"late":true}})"); // an old id: dropped without a line
      send(s, R"({"id":1,"result":{"ok":1}})");
      m = read_json(s);
      seen.push_back(m.dump());
      send(s, R"({"id":2,"error":{"code":-32000}})");
      m = read_json(s);
      send(s, R"({"id":3,"error":{"message":"No target"}})");
      m = read_json(s);
      send(s, R"({"id":4})");
      read_json(s); // id 5: never answered
      send(
          s,
          R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":"during-timeout"}]}})");
      read_json(s); // id 6
      send(s, R"({"id":5,"result":{}})");
      send(s, R"({"id":6,"result":{"six":6}})");
      read_json(s); // id 7: the peer closes mid-call
      s.close(ws::close_code::normal);
    });
    auto conn = CdpConnection::connect(peer.url());
    ASSERT_TRUE(conn) << conn.error().message();
    auto r = conn->call("Target.getTargets", Value::object());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Value::parse(R"({"ok":1})"));
    EXPECT_EQ(conn->take_events(),
              (std::vector<std::string>{"console.log: str-id", "console.log: neg-id"}));
    r = conn->call("Page.navigate", Value{{"url", "x"}}, std::string("S1"));
    EXPECT_EQ(r.error().message(), "protocol: Page.navigate: CDP error");
    r = conn->call("Target.attachToTarget", Value::object());
    EXPECT_EQ(r.error().message(), "protocol: Target.attachToTarget: No target");
    r = conn->call("Page.enable", Value::object());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    conn->call_timeout = 300ms;
    r = conn->call("Runtime.enable", Value::object());
    EXPECT_EQ(r.error().message(), "timeout: waiting for Runtime.enable");
    conn->call_timeout = 15s;
    r = conn->call("Network.enable", Value::object());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Value::parse(R"({"six":6})"));
    EXPECT_EQ(conn->take_events(), std::vector<std::string>{"console.log: during-timeout"});
    r = conn->call("Page.reload", Value::object());
    EXPECT_EQ(r.error().message(), "transport: socket closed");
    r = conn->call("Page.reload", Value::object());
    EXPECT_EQ(r.error().kind, BrowserError::Kind::Transport);
    EXPECT_EQ(conn->next_id, 8u);
    conn->pump_events(5s); // returns at once on an ended stream
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"({"id":1,"method":"Target.getTargets","params":{}})");
  EXPECT_EQ(seen[1], R"({"id":2,"method":"Page.navigate","params":{"url":"x"},"sessionId":"S1"})");
}

TEST(Cdp, PumpStopsAtANonTextFrameAndDropsLateAnswers) {
  Peer peer([](Socket& s) {
    send(s, R"({"id":"x","method":"Runtime.consoleAPICalled","params":{}})");
    send(s, R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":"one"}]}})");
    send(s, "bin", true);
    send(s, R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":"two"}]}})");
    read_json(s);
  });
  auto conn = CdpConnection::connect(peer.url());
  ASSERT_TRUE(conn);
  conn->pump_events(10s);
  EXPECT_EQ(conn->take_events(), std::vector<std::string>{"console.log: one"});
  conn->pump_events(200ms);
  EXPECT_EQ(conn->take_events(), std::vector<std::string>{"console.log: two"});
  (void)conn->call("x", Value::object());
}

TEST(Cdp, APeerThatStopsReadingCostsTheWriteItsLimit) {
  std::promise<void> done;
  Peer peer([ended = done.get_future().share()](Socket&) { ended.wait(); });
  auto conn = CdpConnection::connect(peer.url());
  ASSERT_TRUE(conn);
  conn->call_timeout = 500ms;
  // Far more than the socket buffers hold, so the write waits on the peer.
  auto r = conn->call("Runtime.evaluate", Value{{"expression", std::string(16 << 20, 'x')}});
  EXPECT_EQ(r.error().message(), "timeout: writing Runtime.evaluate");
  r = conn->call("Page.reload", Value::object());
  EXPECT_EQ(r.error().kind, BrowserError::Kind::Transport);
  done.set_value();
}

TEST(Cdp, ConnectFailures) {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = std::to_string(a.local_endpoint().port());
  // Accepted at TCP level (backlog) but never answered: the handshake times out.
  auto r = CdpConnection::connect("ws://127.0.0.1:" + port + "/x", 300ms);
  EXPECT_EQ(r.error().message(), "timeout: connect ws://127.0.0.1:" + port + "/x");
  a.close();
  r = CdpConnection::connect("ws://127.0.0.1:" + port + "/x");
  EXPECT_EQ(r.error().kind, BrowserError::Kind::Transport);
}

TEST(Session, AttachRequiresTargetAndSessionIds) {
  struct Case {
    std::vector<std::string> answers; // to createTarget, attachToTarget, the enables
    std::string error;
    std::size_t commands_seen;
  } cases[] = {
      {{R"({"id":1,"result":{}})"}, "protocol: createTarget: thiếu targetId", 1},
      {{R"({"id":1,"result":{"targetId":5}})"}, "protocol: createTarget: thiếu targetId", 1},
      {{R"({"id":1,"result":{"targetId":"T"}})", R"({"id":2,"result":{}})"},
       "protocol: attachToTarget: thiếu sessionId",
       2},
      {{R"({"id":1,"result":{"targetId":"T"}})", R"({"id":2,"result":{"sessionId":"S"}})",
        R"({"id":3,"result":{}})", R"({"id":4,"error":{"message":"nope"}})"},
       "protocol: Runtime.enable: nope",
       4},
      {{R"({"id":1,"result":{"targetId":"T"}})", R"({"id":2,"result":{"sessionId":"S"}})",
        R"({"id":3,"result":{}})", R"({"id":4,"result":{}})", R"({"id":5,"result":{}})"},
       "",
       5},
  };
  for (const auto& c : cases) {
    std::vector<Value> seen;
    {
      Peer peer([&](Socket& s) {
        for (const auto& a : c.answers) {
          seen.push_back(read_json(s));
          send(s, a);
        }
        boost::beast::flat_buffer b;
        s.read(b); // until the client goes
      });
      auto conn = CdpConnection::connect(peer.url());
      ASSERT_TRUE(conn);
      auto session = BrowserSession::attach_page(std::move(*conn), BrowserProcess());
      EXPECT_EQ(session ? "" : session.error().message(), c.error);
      if (session) {
        EXPECT_EQ(session->session_id, "S");
      }
    }
    EXPECT_EQ(seen.size(), c.commands_seen) << c.error;
    if (seen.size() >= 2) {
      EXPECT_EQ(
          seen[1].dump(),
          R"({"id":2,"method":"Target.attachToTarget","params":{"flatten":true,"targetId":"T"}})");
    }
    if (seen.size() >= 3) {
      EXPECT_EQ(seen[2].dump(), R"({"id":3,"method":"Page.enable","params":{},"sessionId":"S"})");
    }
  }
}

} // namespace
} // namespace tarn::browser
