// The browser tools through the driver's hooks, against a real headless Chromium started through
// a --no-sandbox wrapper (the tests may run as root).
#include <gtest/gtest.h>

#include <filesystem>

#include "driver.hpp"
#include "fake_gateway.hpp"
#include "proc_scan.hpp"
#include "tarn/json/read.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// True when some process's command line mentions `needle`.
bool process_mentions(const std::string& needle) {
  for (pid_t pid : process::numbered_entries()) {
    const std::string cmd = proc_text(pid, "cmdline");
    if (cmd.find(needle) != std::string::npos) {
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
    return process_mentions((tmp_ / "t").string()) || any;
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
  write_file(canon + "/nav.html", "<title>Nav</title><script>onload=()=>setTimeout(()=>"
                                  "{location.href='file:///etc/hostname'},50)</script>");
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

  EXPECT_TRUE(tool("w", "browser_open", Value{{"url", "file://" + canon + "/nav.html"}})
                  .starts_with("Đã mở: Nav — "));
  std::string console;
  for (int i = 0; i < 50 && console.find("net::ERR_ACCESS_DENIED") == std::string::npos; ++i)
    console += tool("w", "browser_console", Value::object());
  EXPECT_NE(console.find("net-fail net::ERR_ACCESS_DENIED"), std::string::npos) << console;
  // The error page lists nothing (its body may not even exist yet); the file's text never shows.
  const std::string hostname = read_file("/etc/hostname");
  const std::string snapshot = tool("w", "browser_snapshot", Value::object());
  EXPECT_TRUE(snapshot == "(không có element hiển thị trong scope)" ||
              snapshot == "(selector không khớp element nào)")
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

} // namespace
} // namespace tarn::test
