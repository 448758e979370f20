// The browser tools through the driver's hooks, against a real headless Chromium started through
// a --no-sandbox wrapper (the tests may run as root).
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "driver.hpp"
#include "fake_gateway.hpp"
#include "proc_scan.hpp"
#include "tarn/json/read.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// True when some live process other than `core` mentions `needle` in its command line or its
// environment (the browser's crash handler is found by the latter only).
bool process_mentions(const std::string& needle, pid_t core = 0) {
  for (pid_t pid : process::numbered_entries()) {
    if (pid == core || pid == ::getpid() || proc_state(pid) == 'Z')
      continue;
    const std::string cmd = proc_text(pid, "cmdline");
    if (cmd.find(needle) != std::string::npos ||
        proc_text(pid, "environ").find(needle) != std::string::npos) {
      ADD_FAILURE() << "left running: " << pid << " " << cmd.substr(0, 200);
      return true;
    }
  }
  return false;
}

class BrowserTools : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/chromium"))
      GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    write_file(tmp_ / "bin/chromium", "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox \"$@\"\n");
    fs::permissions(tmp_ / "bin/chromium", fs::perms::owner_all);
    fs::create_directories(tmp_ / "t");
    driver_.emplace(DriverOptions{.env = {{"TMPDIR", (tmp_ / "t").string()}}});
  }
  std::string tool(const std::string& run, const std::string& name, Value args,
                   const std::optional<std::string>& root = std::nullopt) {
    Value call{{"run", run},
               {"tool", name},
               {"arguments", std::move(args)},
               {"browserExe", (tmp_ / "bin/chromium").string()}};
    if (root)
      call["root"] = *root;
    auto r = driver_->call("driver.browser_tool", call);
    if (!r)
      return "ERR " + r.error();
    return r->is_string() ? r->get<std::string>() : "NOT A STRING " + r->dump();
  }
  bool leftovers() {
    bool any = false;
    for (const auto& e : fs::directory_iterator(tmp_ / "t")) {
      ADD_FAILURE() << "left: " << e.path();
      any = true;
    }
    return process_mentions((tmp_ / "t").string(), driver_->pid()) || any;
  }

  TempDir tmp_;
  std::optional<Driver> driver_;
};

TEST_F(BrowserTools, OpenSnapshotClickConsoleAndEnd) {
  // The first page of a new browser: its load wait may end on the start page's late load event.
  tool("r1", "browser_open", Value{{"url", "about:blank"}});
  const std::string url = "data:text/html,<title>T</title><a href=/settings>Settings</a>";
  EXPECT_EQ(tool("r1", "browser_open", Value{{"url", url}}),
            "Đã mở: T — " + url + " · console: 0 dòng mới (browser_console để xem)");
  EXPECT_EQ(tool("r1", "browser_snapshot", Value::object()), R"(e1 a "Settings" [href=/settings])");
  EXPECT_EQ(tool("r1", "browser_click", Value{{"ref", "e9"}}),
            "ERR not found: e9 — chạy browser_snapshot lấy ref mới");
  tool("r1", "browser_open",
       Value{{"url", "data:text/html,<script>console.log(\"hi\",1,true)</script>"}});
  EXPECT_EQ(tool("r1", "browser_console", Value::object()), "console.log: hi 1 true");
  EXPECT_EQ(tool("r1", "browser_console", Value::object()), "(không có console/log mới)");

  auto end = driver_->call("driver.browser_end", Value{{"run", "r1"}});
  ASSERT_TRUE(end) << end.error();
  EXPECT_TRUE(end->is_null());
  EXPECT_FALSE(leftovers());
  EXPECT_TRUE(driver_->call("driver.browser_end", Value{{"run", "unknown"}}));
}

TEST_F(BrowserTools, MissingExecutable) {
  auto r = driver_->call("driver.browser_tool", Value{{"run", "r"},
                                                      {"tool", "browser_open"},
                                                      {"arguments", Value{{"url", "about:blank"}}},
                                                      {"browserExe", "/nonexistent/chromium"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "launch: tarn.browser.executable = /nonexistent/chromium không tồn tại");
}

TEST_F(BrowserTools, FileUrlsStayInsideTheRootAndEndOfInputCleansUp) {
  TempDir root;
  write_file(root / "index.html", "<title>Home</title>");
  fs::create_symlink("/etc/hostname", root / "out");
  const std::string canon = fs::canonical(root.path()).string();
  const std::string inside = "file://" + canon + "/index.html";
  const std::string tail =
      " nằm ngoài workspace " + canon + " — tool chỉ được chạm file trong workspace.";

  EXPECT_EQ(tool("norooot", "browser_open", Value{{"url", inside}}),
            "ERR workspace chưa mở — tool không có root");
  EXPECT_EQ(tool("w", "browser_open", Value{{"url", inside}}, canon),
            "Đã mở: Home — " + inside + " · console: 0 dòng mới (browser_console để xem)");
  // The browser loads the address that was checked, as the URL parser writes it.
  EXPECT_EQ(tool("w", "browser_open", Value{{"url", "file://" + canon + "/sub\\..\\index.html"}}),
            "Đã mở: Home — " + inside + " · console: 0 dòng mới (browser_console để xem)");
  EXPECT_EQ(tool("w", "browser_open", Value{{"url", "file:///etc/hostname"}}),
            "ERR JAIL: /etc/hostname" + tail);
  EXPECT_EQ(tool("w", "browser_open", Value{{"url", "file://" + canon + "/out"}}),
            "ERR JAIL: " + canon + "/out" + tail);
  // Decoded bytes that are not UTF-8 are named with U+FFFD, so the answer line stays valid UTF-8
  // (the driver reads no other).
  EXPECT_EQ(tool("w", "browser_open", Value{{"url", "file:///etc/%FF%FE"}}),
            "ERR JAIL: /etc/\uFFFD\uFFFD" + tail);
  EXPECT_EQ(tool("w", "browser_snapshot", Value::object()),
            "(không có element hiển thị trong scope)");
  EXPECT_EQ(driver_->close(), 0); // end of input drops every run's browser
  EXPECT_FALSE(leftovers());
}

// The reproductions: a URL written with backslashes or with tabs inside its dot segments is read
// as the browser reads it and refused for the path it names; a workspace page whose script
// navigates to an outside file gets an error page, never the file.
TEST_F(BrowserTools, OutsideFilesAreRefusedHoweverTheyAreReached) {
  TempDir root;
  const std::string canon = fs::canonical(root.path()).string();
  fs::create_directories(canon + "/sub");
  // The page navigates from its own script when clicked, never on a timer that could run before
  // browser_open has answered.
  write_file(canon + "/nav.html", "<title>Nav</title><button onclick=\"location.href="
                                  "'file:///etc/hostname'\">go</button>");
  const std::string tail =
      " nằm ngoài workspace " + canon + " — tool chỉ được chạm file trong workspace.";
  std::string back, tabbed;
  for (int i = 0; i < 12; ++i) {
    back += "..\\";
    tabbed += "/.\t.";
  }
  EXPECT_EQ(tool("w", "browser_open",
                 Value{{"url", "file://" + canon + "/sub\\" + back + "etc\\hostname"}}, canon),
            "ERR JAIL: /etc/hostname" + tail);
  EXPECT_EQ(tool("w", "browser_open",
                 Value{{"url", "file://" + canon + "/sub" + tabbed + "/etc/hostname"}}),
            "ERR JAIL: /etc/hostname" + tail);
  EXPECT_EQ(tool("w", "browser_snapshot", Value::object()),
            "(không có element hiển thị trong scope)"); // still the blank page

  const std::string opened =
      tool("w", "browser_open", Value{{"url", "file://" + canon + "/nav.html"}});
  EXPECT_TRUE(opened.starts_with("Đã mở: Nav — ")) << opened;
  EXPECT_EQ(tool("w", "browser_snapshot", Value::object()), "e1 button \"go\"");
  EXPECT_TRUE(tool("w", "browser_click", Value{{"ref", "e1"}}).starts_with("Đã click e1"));
  std::string console;
  eventually(
      [&] {
        console += tool("w", "browser_console", Value::object());
        return console.find("net::ERR_ACCESS_DENIED") != std::string::npos;
      },
      std::chrono::seconds(60));
  EXPECT_NE(console.find("net-fail net::ERR_ACCESS_DENIED"), std::string::npos) << console;
  // The page is the browser's error page (its body may not even exist yet); the file's text
  // never shows.
  const std::string hostname = read_file("/etc/hostname");
  const std::string snapshot = tool("w", "browser_snapshot", Value::object());
  EXPECT_TRUE(snapshot == "(không có element hiển thị trong scope)" ||
              snapshot == "(selector không khớp element nào)" ||
              snapshot.find("\"Access to the file was denied\"") != std::string::npos)
      << snapshot;
  EXPECT_EQ(snapshot.find(hostname.substr(0, hostname.find('\n'))), std::string::npos);
}

// Inside an agent run, a refused file:// URL whose decoded path is not UTF-8 is the tool's failure
// and the run goes on: the next request to the gateway is valid UTF-8 JSON (a strict gateway
// refuses anything else) and carries the refusal with U+FFFD in place of the byte.
TEST_F(BrowserTools, AgentRunGoesOnAfterARefusalNamingUndecodableBytes) {
  TempDir root;
  FakeGateway gw;
  gw.enqueue("/ai/complete",
             {.body = R"({"content":"","toolCalls":[{"id":"c1","name":"browser_open",)"
                      R"("arguments":"{\"url\":\"file:///etc/%FF\"}"}]})"});
  gw.on("/ai/complete", [](const RecordedRequest& r) {
    if (!json::parse(r.body))
      return FakeReply{.status = 400, .body = R"({"error":"body is not valid UTF-8 JSON"})"};
    return FakeReply{.body = R"({"content":"xong"})"};
  });
  const Value args{
      {"gatewayUrl", gw.url() + "/"},
      {"accessKey", "key"},
      {"userToken", "tok"},
      {"deviceId", "dev"},
      {"model", "m1"},
      {"workspaceRoot", root.path().string()},
      {"messages", json::Array{Value{{"role", "user"}, {"content", "open it"}}}},
      {"browserExe", (tmp_ / "bin/chromium").string()},
  };
  auto r = driver_->call("agent_run", Value{{"args", args}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Value("xong"));
  const auto reqs = gw.requests_to("/ai/complete");
  ASSERT_EQ(reqs.size(), 2u);
  auto body = json::parse(reqs[1].body);
  ASSERT_TRUE(body) << body.error().message();
  const std::string canon = fs::canonical(root.path()).string();
  EXPECT_NE(reqs[1].body.find("JAIL: /etc/\uFFFD nằm ngoài workspace " + canon), std::string::npos)
      << reqs[1].body;
}

// A lone surrogate that a page's script puts in its title or its text reaches the answers as
// U+FFFD, and the session goes on.
TEST_F(BrowserTools, ALoneSurrogateFromThePageReadsAsReplacement) {
  tool("s", "browser_open", Value{{"url", "about:blank"}});
  const std::string url = "data:text/html,<p id=p></p><script>document.title='T\\ud800x';"
                          "p.textContent='a\\udc00b'</script>";
  EXPECT_EQ(tool("s", "browser_open", Value{{"url", url}}),
            "Đã mở: T\uFFFDx — " + url + " · console: 0 dòng mới (browser_console để xem)");
  EXPECT_EQ(tool("s", "browser_snapshot", Value::object()), "e1 p \"a\uFFFDb\"");
}

// Every tab a workspace page opens is guarded before its first request: neither a link with
// target=_blank nor window.open in a click handler gets an outside page to load (its image would
// reach the canary); the same forms to pages inside the root load them.
TEST_F(BrowserTools, TabsAPageOpensLoadNothingOutsideTheRoot) {
  TempDir root, outside;
  FakeGateway canary;
  const std::string canon = fs::canonical(root.path()).string();
  const std::string out = fs::canonical(outside.path()).string() + "/out.html";
  auto page = [&](const std::string& title, const std::string& ping) {
    return "<title>" + title + "</title><img src='" + canary.url() + "/" + ping + "'>";
  };
  write_file(out, page("Out", "out-ran"));
  write_file(canon + "/in2.html", page("In2", "in2-ran"));
  write_file(canon + "/in3.html", page("In3", "in3-ran"));
  write_file(canon + "/popups.html",
             "<title>Popups</title><a href='file://" + out +
                 "' target=_blank>out link</a>"
                 "<button onclick=\"window.open('file://" +
                 out +
                 "')\">out window</button>"
                 "<a href=in2.html target=_blank>in link</a>"
                 "<button onclick=\"window.open('in3.html')\">in window</button>");
  EXPECT_TRUE(tool("p", "browser_open", Value{{"url", "file://" + canon + "/popups.html"}}, canon)
                  .starts_with("Đã mở: Popups — "));
  const std::string snapshot = tool("p", "browser_snapshot", Value::object());
  EXPECT_EQ(snapshot, "e1 a \"out link\" [href=file://" + out.substr(0, 53) +
                          "]\ne2 button \"out window\"\ne3 a \"in link\" [href=in2.html]\ne4 "
                          "button \"in window\"");
  for (const char* ref : {"e1", "e2", "e3", "e4"})
    EXPECT_EQ(tool("p", "browser_click", Value{{"ref", ref}}),
              std::string("Đã click ") + ref + " · console: 0 dòng mới");
  // Events are read only while a tool waits: the console's quiet period lets the new tabs go.
  EXPECT_TRUE(eventually(
      [&] {
        tool("p", "browser_console", Value::object());
        return !canary.requests_to("/in2-ran").empty() && !canary.requests_to("/in3-ran").empty();
      },
      std::chrono::seconds(60)));
  tool("p", "browser_console", Value::object());
  EXPECT_TRUE(canary.requests_to("/out-ran").empty());
}

// A folder inside the root opens as Chromium lists it.
TEST_F(BrowserTools, AFolderInsideTheRootShowsChromiumsListing) {
  TempDir root;
  const std::string canon = fs::canonical(root.path()).string();
  write_file(canon + "/sub/inner.txt", "x");
  const std::string opened =
      tool("f", "browser_open", Value{{"url", "file://" + canon + "/sub/"}}, canon);
  EXPECT_TRUE(opened.starts_with("Đã mở: ")) << opened;
  EXPECT_NE(opened.find(" — file://" + canon + "/sub/ · console: "), std::string::npos) << opened;
  std::string listing;
  EXPECT_TRUE(eventually([&] {
    listing = tool("f", "browser_snapshot", Value::object());
    return listing.find("inner.txt") != std::string::npos;
  })) << listing;
}

// driver.browser_end, run after run on one core: each time the browser's processes are gone and
// its profile folder removed before the answer.
TEST_F(BrowserTools, EveryBrowserEndLeavesNothing) {
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const std::string run = "run" + std::to_string(i);
    EXPECT_TRUE(tool(run, "browser_open", Value{{"url", "about:blank"}}).starts_with("Đã mở: "));
    auto end = driver_->call("driver.browser_end", Value{{"run", run}});
    ASSERT_TRUE(end) << end.error();
    EXPECT_FALSE(leftovers());
  }
}

// SIGTERM, SIGINT and SIGHUP while a tool waits on a page that never loads: the core ends with
// 128 + n, the browser's processes have gone and its profile folder with them.
TEST_F(BrowserTools, SignalsInTheMiddleOfAToolLeaveNothing) {
  FakeGateway slow;
  slow.on("/slow", [](const RecordedRequest&) {
    return FakeReply{.body = std::string(4096, ' '),
                     .content_type = "text/html",
                     .stall = true,
                     .stall_after = 16};
  });
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    Driver d(DriverOptions{.env = {{"TMPDIR", tmp.path().string()}}});
    Value call{{"run", "r"},
               {"tool", "browser_open"},
               {"arguments", Value{{"url", "about:blank"}}},
               {"browserExe", (tmp_ / "bin/chromium").string()}};
    ASSERT_TRUE(d.call("driver.browser_tool", call));
    const std::size_t asked = slow.requests_to("/slow").size();
    call["arguments"] = Value{{"url", slow.url() + "/slow"}};
    d.send("driver.browser_tool", call);
    ASSERT_TRUE(eventually([&] { return slow.requests_to("/slow").size() > asked; }));
    ASSERT_EQ(::kill(d.pid(), sig), 0);
    EXPECT_EQ(d.wait_exit(std::chrono::seconds(60)), 128 + sig);
    EXPECT_FALSE(process_mentions(tmp.path().string()));
    for (const auto& e : fs::directory_iterator(tmp.path()))
      ADD_FAILURE() << "left: " << e.path();
  }
}

// A TMPDIR that leaves the profile's scratch folder no room for the browser's socket address
// (the browser then keeps its scratch folder in TMPDIR itself) still starts the browser, and its
// end leaves nothing there.
TEST_F(BrowserTools, ALongTemporaryFolderStillStartsTheBrowser) {
  const fs::path base = tmp_ / "t";
  // 55 bytes: room for the browser's own "/org.chromium.Chromium.XXXXXX/SingletonSocket" (45) in
  // a socket address (107), none for it below "/tarn-browser-<pid>-XXXXXX/tmp" as well.
  const fs::path long_tmp = base / std::string(55 - base.string().size() - 1, 'd');
  ASSERT_EQ(long_tmp.string().size(), 55u);
  fs::create_directories(long_tmp);
  Driver d(DriverOptions{.env = {{"TMPDIR", long_tmp.string()}}});
  auto r = d.call("driver.browser_tool", Value{{"run", "l"},
                                               {"tool", "browser_open"},
                                               {"arguments", Value{{"url", "about:blank"}}},
                                               {"browserExe", (tmp_ / "bin/chromium").string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Value("Đã mở:  — about:blank · console: 0 dòng mới (browser_console để xem)"));
  ASSERT_TRUE(d.call("driver.browser_end", Value{{"run", "l"}}));
  for (const auto& e : fs::directory_iterator(long_tmp))
    ADD_FAILURE() << "left: " << e.path();
  EXPECT_EQ(d.close(), 0);
  fs::remove_all(long_tmp);
}

} // namespace
} // namespace tarn::test
