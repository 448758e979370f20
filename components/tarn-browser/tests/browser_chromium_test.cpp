// The browser tools against a real headless Chromium (Debian's, through a --no-sandbox wrapper,
// since the tests may run as root).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "eventually.hpp"
#include "tarn/browser/tools.hpp"
#include "tarn/process/proc.hpp"
#include "tarn/read_file.hpp"

namespace tarn::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

const char* const kChromium = "/usr/bin/chromium";

class Dir {
public:
  Dir() {
    std::string t = (fs::temp_directory_path() / "tarn-browser-fixture-XXXXXX").string();
    path_ = fs::canonical(::mkdtemp(t.data()));
  }
  ~Dir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
    return path_ / name;
  }

private:
  fs::path path_;
};

// The wrapper the tests launch: exec keeps the pid, so the group kill reaches the browser.
const Dir& wrapper_dir() {
  static Dir d;
  static bool made = [] {
    auto p =
        d.write("chromium", std::string("#!/bin/sh\nexec ") + kChromium + " --no-sandbox \"$@\"\n");
    fs::permissions(p, fs::perms::owner_all);
    return true;
  }();
  (void)made;
  return d;
}
std::string wrapper() {
  return (wrapper_dir().path() / "chromium").string();
}

// Live processes whose environment holds exactly `entry` ("NAME=value").
std::vector<pid_t> carrying(const std::string& entry) {
  std::vector<pid_t> out;
  for (pid_t pid : process::numbered_entries()) {
    auto env = read_whole_file("/proc/" + std::to_string(pid) + "/environ");
    auto st = process::read_proc_stat(pid);
    if (env && st && st->state != 'Z' &&
        ('\0' + *env).find('\0' + entry + '\0') != std::string::npos)
      out.push_back(pid);
  }
  return out;
}

class Chromium : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fs::exists(kChromium))
      GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    ctx_ = std::make_unique<ToolContext>();
    ctx_->browser_executable = wrapper();
    run("browser_open", Value{{"url", "about:blank"}}); // starts the browser
    wait_current("about:blank");
  }
  std::string run(const std::string& tool, const Value& args = Value::object()) {
    auto r = run_browser_tool(*ctx_, tool, args);
    return r ? *r : "FAILED " + r.error();
  }
  // browser_open answers once the new page has loaded: no further wait before reading it.
  std::string open_html(const std::string& html) {
    return run("browser_open", Value{{"url", "data:text/html," + html}});
  }
  // Files the events that arrive until `done` holds, within a limit sized for a loaded machine.
  template <class Done> void pump_until(Done done) {
    test::eventually(
        [&] {
          if (done())
            return true;
          ctx_->browser->conn.pump_events(100ms);
          return false;
        },
        60s, 0ms);
  }
  void wait_current(const std::string& url) {
    pump_until([&] {
      return eval("document.readyState === 'complete' && location.href === new URL(" +
                  Value(url).dump() + ").href") == true;
    });
  }
  Value eval(const std::string& expr) { return ctx_->browser->evaluate(expr).value_or("<error>"); }
  // Runs the page's own go() from a task of its own, once browser_open has answered: a page
  // that moved on by itself on a timer could do so before the answer named it.
  void page_navigates() { EXPECT_EQ(eval("setTimeout(go, 0), true"), true); }
  // The page targets of the browser: {targetId, title, url} each.
  std::vector<std::array<std::string, 3>> pages() {
    std::vector<std::array<std::string, 3>> out;
    auto r = ctx_->browser->conn.call("Target.getTargets", Value::object());
    if (r && r->contains("targetInfos"))
      for (const auto& t : (*r)["targetInfos"])
        if (t.value("type", "") == "page")
          out.push_back({t.value("targetId", ""), t.value("title", ""), t.value("url", "")});
    return out;
  }
  // What a session of the test's own sees on the page titled `title`: it attaches to that page
  // itself (Target.attachToTarget over the same pipe, apart from the tools' session and code) and
  // evaluates a probe there: the focused element, the values of the form fields and the text of
  // every other element with an id.
  Value oracle(const std::string& title) {
    static constexpr std::string_view kProbe = R"((() => {
      const a = document.activeElement;
      const focused = a && a !== document.body && a !== document.documentElement
        ? { tag: a.tagName.toLowerCase(), ref: a.getAttribute('data-tarn-ref'),
            value: 'value' in a ? a.value : null }
        : null;
      const fields = [...document.querySelectorAll('input,textarea')].map((e) => e.value);
      const ids = {};
      for (const e of document.querySelectorAll('[id]:not(input):not(textarea)'))
        ids[e.id] = e.textContent;
      return { title: document.title, focused, fields, ids };
    })())";
    return evaluate_in(title, std::string(kProbe));
  }
  // `expression` evaluated by value in a session of the test's own on the page titled `title`.
  Value evaluate_in(const std::string& title, const std::string& expression) {
    auto& conn = ctx_->browser->conn;
    std::string target;
    for (const auto& [id, t, url] : pages())
      if (t == title)
        target = id;
    if (target.empty()) {
      ADD_FAILURE() << "no page titled " << title;
      return Value();
    }
    auto attached =
        conn.call("Target.attachToTarget", Value{{"targetId", target}, {"flatten", true}});
    if (!attached) {
      ADD_FAILURE() << attached.error().message();
      return Value();
    }
    const std::string session = (*attached)["sessionId"].get<std::string>();
    auto r = conn.call("Runtime.evaluate",
                       Value{{"expression", expression}, {"returnByValue", true}}, session);
    (void)conn.call("Target.detachFromTarget", Value{{"sessionId", session}});
    if (!r || !r->contains("result")) {
      ADD_FAILURE() << (r ? r->dump() : r.error().message());
      return Value();
    }
    return (*r)["result"].value("value", Value());
  }

  std::unique_ptr<ToolContext> ctx_;
};

// The first navigation of a new session: the blank page's own load event, which can arrive after
// the navigation was sent, does not end the wait.
TEST(ChromiumFreshSession, FirstOpenWaitsForItsOwnPage) {
  if (!fs::exists(kChromium))
    GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
  ToolContext ctx;
  ctx.browser_executable = wrapper();
  const std::string url = "data:text/html,<title>First</title><p>x</p>";
  auto r = run_browser_tool(ctx, "browser_open", Value{{"url", url}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Đã mở: First — " + url + " · console: 0 dòng mới (browser_console để xem)");
}

TEST_F(Chromium, OpenSnapshotClickConsole) {
  const std::string url = "data:text/html,<title>T</title><a href=/settings>Settings</a>";
  EXPECT_EQ(run("browser_open", Value{{"url", url}}),
            "Đã mở: T — " + url + " · console: 0 dòng mới (browser_console để xem)");
  EXPECT_EQ(run("browser_snapshot"), R"(e1 a "Settings" [href=/settings])");
  EXPECT_EQ(run("browser_click", Value{{"ref", "e9"}}),
            "FAILED not found: e9 — chạy browser_snapshot lấy ref mới");
  EXPECT_EQ(run("browser_type", Value{{"ref", "e9"}, {"text", "x"}}),
            "FAILED not found: e9 — chạy browser_snapshot lấy ref mới");

  EXPECT_EQ(
      open_html("<script>console.log(\"hi\",1,true)</script>"),
      "Đã mở:  — data:text/html,<script>console.log(\"hi\",1,true)</script> · console: 1 dòng "
      "mới (browser_console để xem)");
  EXPECT_EQ(run("browser_console"), "console.log: hi 1 true");
  EXPECT_EQ(run("browser_console"), "(không có console/log mới)");
  EXPECT_EQ(run("browser_nope"), "FAILED unknown browser tool: browser_nope");
  // A ref with a double quote breaks the selector: the page's exception, session kept.
  EXPECT_TRUE(
      run("browser_click", Value{{"ref", "e\"1"}}).starts_with("FAILED protocol: evaluate: "));
  EXPECT_TRUE(ctx_->browser.has_value());
}

// The page's state after each tool, as an independent DevTools client sees it.
TEST_F(Chromium, ClickAndTypeActOnThePage) {
  open_html(
      "<title>Form</title><output id=counter hidden>0</output><output id=sent hidden></output>"
      "<button onclick=\"const c=document.getElementById('counter');"
      "c.textContent=+c.textContent+1;console.log('click',c.textContent)\">Go</button>"
      "<form onsubmit=\"document.getElementById('sent').textContent="
      "document.querySelector('input').value;return false\">"
      "<input placeholder=Name value=ab></form><textarea></textarea>");
  Value seen = oracle("Form");
  EXPECT_EQ(seen["ids"], (Value{{"counter", "0"}, {"sent", ""}}));
  EXPECT_TRUE(seen["focused"].is_null()) << seen;
  EXPECT_EQ(run("browser_snapshot"),
            "e1 button \"Go\"\ne2 input \"ab\" [placeholder=Name type=text]\ne3 textarea \"\"");

  EXPECT_EQ(run("browser_click", Value{{"ref", "e1"}}), "Đã click e1 · console: 1 dòng mới");
  EXPECT_EQ(oracle("Form")["ids"]["counter"], "1");
  EXPECT_EQ(run("browser_click", Value{{"ref", "e1"}}), "Đã click e1 · console: 1 dòng mới");
  EXPECT_EQ(oracle("Form")["ids"]["counter"], "2");

  // "submit" is true only as a boolean.
  EXPECT_EQ(run("browser_type", Value{{"ref", "e2"}, {"text", "Xé"}, {"submit", "true"}}),
            "Đã gõ vào e2");
  seen = oracle("Form");
  EXPECT_EQ(seen["focused"], (Value{{"tag", "input"}, {"ref", "e2"}, {"value", seen["fields"][0]}}))
      << seen;
  const Value typed = seen["fields"][0];
  EXPECT_TRUE(typed == "abXé" || typed == "Xéab") << typed; // inserted at the caret, not cleared
  EXPECT_EQ(seen["ids"]["sent"], "");

  EXPECT_EQ(run("browser_type", Value{{"ref", "e2"}, {"text", ""}, {"submit", true}}),
            "Đã gõ vào e2 + Enter");
  seen = oracle("Form");
  EXPECT_EQ(seen["fields"][0], typed);
  EXPECT_EQ(seen["ids"]["sent"], typed);

  EXPECT_EQ(run("browser_type", Value{{"ref", "e3"}, {"text", "dòng 1\ndòng 2 😀"}}),
            "Đã gõ vào e3");
  seen = oracle("Form");
  EXPECT_EQ(seen["focused"]["ref"], "e3");
  EXPECT_EQ(seen["fields"], (Value{typed, "dòng 1\ndòng 2 😀"}));
  EXPECT_EQ(run("browser_console"), "console.log: click 1\nconsole.log: click 2");
}

TEST_F(Chromium, SnapshotRules) {
  open_html("<div style=display:none><button>Hidden</button></div>"
            "<div style=visibility:hidden><a href=x>Gone</a></div>"
            "<div><div><span>Plain</span></div></div>"
            "<div role=tab>Tab</div>"
            "<img alt=Logo><textarea placeholder=Say></textarea>"
            "<div>1<div>2<div>3<div>4<div>5<div>6<div>7<div>8</div></div></div></div></div></div></"
            "div></div>"
            "<div style=opacity:0><button>Faint</button></div>"
            "<section><div><div></div></div></section>");
  const std::string first = run("browser_snapshot");
  EXPECT_EQ(first, "e1 span \"Plain\"\n"
                   "e2 tab \"Tab\"\n"
                   "e3 img \"Logo\"\n"
                   "e4 textarea \"Say\" [placeholder=Say]\n"
                   "e5 div \"12345678\"\n"
                   "  e6 div \"2345678\"\n"
                   "    e7 div \"345678\"\n"
                   "      e8 div \"45678\"\n"
                   "        e9 div \"5678\"\n"
                   "          e10 div \"678\"\n"
                   "            e11 div \"78\"\n"
                   "            e12 div \"8\"\n"
                   "e13 button \"Faint\"");
  EXPECT_EQ(run("browser_snapshot"), first); // refs are stable
  EXPECT_EQ(run("browser_snapshot", Value{{"selector", "   "}}), first);
  EXPECT_EQ(run("browser_snapshot", Value{{"selector", "#none"}}),
            "(selector không khớp element nào)");
  EXPECT_TRUE(run("browser_snapshot", Value{{"selector", "[["}})
                  .starts_with("FAILED protocol: evaluate: "));
  EXPECT_EQ(run("browser_snapshot", Value{{"selector", "section"}}),
            "(không có element hiển thị trong scope)");

  open_html("<p>again</p>"); // a new document starts again at e1
  EXPECT_EQ(run("browser_snapshot"), "e1 p \"again\"");
  EXPECT_EQ(run("browser_click", Value{{"ref", "e5"}}),
            "FAILED not found: e5 — chạy browser_snapshot lấy ref mới");
}

TEST_F(Chromium, SnapshotClipsAt150Elements) {
  const std::string marker = "\n…(đã cắt bớt)";
  auto page = [](int n) {
    return "<body><script>for(let i=0;i<" + std::to_string(n) +
           ";i++){const b=document.createElement('button');b.textContent='b'+i;"
           "document.body.appendChild(b)}</script>";
  };
  open_html(page(150));
  std::string s = run("browser_snapshot");
  EXPECT_FALSE(s.ends_with(marker));
  EXPECT_TRUE(s.ends_with("e150 button \"b149\""));
  open_html(page(151));
  s = run("browser_snapshot");
  EXPECT_TRUE(s.ends_with("e150 button \"b149\"" + marker));
  EXPECT_EQ(run("browser_snapshot"), s);
}

TEST_F(Chromium, FileUrlsOnlyInsideTheRoot) {
  Dir root, outside;
  root.write("page.html", "<title>Local</title><p>x</p>");
  fs::create_directories(root.path() / "sub");
  const std::string secret = outside.write("secret.txt", "OUTSIDE-SECRET-7f3a").string();
  fs::create_symlink("/etc/hostname", root.path() / "out");
  fs::create_symlink(outside.path() / "gone.html", root.path() / "dangle");
  fs::create_symlink(root.path() / "page.html", root.path() / "in_link");
  const std::string r = root.path().string();
  const std::string inside = "file://" + (root.path() / "page.html").string();
  auto jail = [&](const std::string& path) {
    return "FAILED JAIL: " + path + " nằm ngoài workspace " + r +
           " — tool chỉ được chạm file trong workspace.";
  };

  EXPECT_EQ(run("browser_open", Value{{"url", inside}}),
            "FAILED workspace chưa mở — tool không có root");
  ctx_->workspace_root = r;
  EXPECT_EQ(run("browser_open", Value{{"url", inside}}),
            "Đã mở: Local — " + inside + " · console: 0 dòng mới (browser_console để xem)");

  // Each URL is read as the browser reads it; the refusal names the parsed, decoded path.
  std::string back, tabbed;
  for (int i = 0; i < 12; ++i) {
    back += "..\\";
    tabbed += ".\t./";
  }
  struct Case {
    std::string url;
    std::string path;
  } cases[] = {
      {"file:///etc/hostname", "/etc/hostname"},
      {"file://" + r + "/out", r + "/out"},
      {"file://" + r + "/dangle", r + "/dangle"},
      {"file://" + r + "/sub\\" + back + "etc\\hostname", "/etc/hostname"},
      {"file://" + r + "/sub/" + tabbed + "etc/hostname", "/etc/hostname"},
      {"file://" + r + "/%2E%2E/x", root.path().parent_path().string() + "/x"},
      {"file://" + r + "/sub/%2e%2E/.%2e/.%2E/" + secret.substr(1), secret},
      {"file://" + r + "/sub%2F..%2F..%2Fx", r + "/sub/../../x"},
      {"file://localhost" + secret, secret},
      {"file://otherhost" + r + "/page.html", r + "/page.html"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run("browser_open", Value{{"url", c.url}}), jail(c.path)) << c.url;
  EXPECT_EQ(eval("document.title"), "Local"); // no navigation happened

  // Forms that lead inside keep working; the browser loads the address as it was checked.
  const std::string linked = "file://" + r + "/sub/..\\in_link";
  EXPECT_EQ(run("browser_open", Value{{"url", linked}}),
            "Đã mở: Local — file://" + r +
                "/in_link · console: 0 dòng mới (browser_console để xem)");
}

// A workspace page cannot take the browser outside the root: a script navigation to an outside
// file and a frame showing one are failed before the file is read; navigations inside go on.
TEST_F(Chromium, PagesCannotLoadFilesOutsideTheRoot) {
  Dir root, outside;
  const std::string secret = outside.write("secret.txt", "OUTSIDE-SECRET-7f3a").string();
  const std::string r = root.path().string();
  root.write("next.html", "<title>Next</title><p>inside</p>");
  root.write("go_in.html", "<title>In</title><script>go=()=>{location.href='next.html'}</script>");
  root.write("go_out.html",
             "<title>Out</title><script>go=()=>{location.href='file://" + secret + "'}</script>");
  root.write("frame.html", "<title>Frame</title><iframe src='file://" + secret + "'></iframe>");
  ctx_->workspace_root = r;

  EXPECT_TRUE(run("browser_open", Value{{"url", "file://" + r + "/go_in.html"}})
                  .starts_with("Đã mở: In — "));
  page_navigates();
  wait_current("file://" + r + "/next.html");
  EXPECT_EQ(eval("document.title"), "Next");

  EXPECT_TRUE(run("browser_open", Value{{"url", "file://" + r + "/go_out.html"}})
                  .starts_with("Đã mở: Out — "));
  page_navigates();
  wait_current("chrome-error://chromewebdata/");
  EXPECT_EQ(run("browser_snapshot").find("OUTSIDE-SECRET"), std::string::npos);
  EXPECT_NE(run("browser_console").find("net-fail net::ERR_ACCESS_DENIED"), std::string::npos);

  EXPECT_TRUE(run("browser_open", Value{{"url", "file://" + r + "/frame.html"}})
                  .starts_with("Đã mở: Frame — "));
  // The frame's failed request may be reported after the page's load.
  const auto& events = ctx_->browser->conn.events;
  pump_until([&] {
    return std::ranges::any_of(events, [](const std::string& l) {
      return l.find("net-fail net::ERR_ACCESS_DENIED") != std::string::npos;
    });
  });
  EXPECT_NE(run("browser_console").find("net-fail net::ERR_ACCESS_DENIED"), std::string::npos);
  EXPECT_EQ(eval("document.title"), "Frame");
}

// Every tab a workspace page opens is guarded before its first request: a link with
// target=_blank and window.open in a click handler, both to an outside file, open tabs that show
// an error page; the same forms to a page inside the root load it.
TEST_F(Chromium, EveryTabAPageOpensIsGuarded) {
  Dir root, outside;
  const std::string r = root.path().string();
  const std::string out = outside
                              .write("out.html", "<title>OUTSIDE</title><p id=t>outside-text</p>"
                                                 "<script>document.title='OUTSIDE-RAN'</script>")
                              .string();
  root.write("in2.html", "<title>In2</title><p>inside</p>");
  root.write("in3.html", "<title>In3</title><p>inside</p>");
  root.write("popups.html", "<title>Popups</title>"
                            "<a href='file://" +
                                out +
                                "' target=_blank>out link</a>"
                                "<button onclick=\"window.open('file://" +
                                out +
                                "')\">out window</button>"
                                "<a href=in2.html target=_blank>in link</a>"
                                "<button onclick=\"window.open('in3.html')\">in window</button>");
  ctx_->workspace_root = r;
  EXPECT_TRUE(run("browser_open", Value{{"url", "file://" + r + "/popups.html"}})
                  .starts_with("Đã mở: Popups — "));
  EXPECT_EQ(run("browser_snapshot"), "e1 a \"out link\" [href=file://" + out.substr(0, 60 - 7) +
                                         "]\ne2 button \"out window\"\ne3 a \"in link\" "
                                         "[href=in2.html]\ne4 button \"in window\"");
  for (const char* ref : {"e1", "e2", "e3", "e4"})
    EXPECT_EQ(run("browser_click", Value{{"ref", ref}}),
              std::string("Đã click ") + ref + " · console: 0 dòng mới");
  // The tabs inside the root load (their guards answer as the events are read); by then the
  // outside ones, opened first, have had their chance.
  auto titles = [&] {
    std::multiset<std::string> out;
    for (const auto& [id, title, url] : pages())
      out.insert(title);
    return out;
  };
  pump_until([&] {
    const auto seen = titles();
    return seen.contains("In2") && seen.contains("In3");
  });
  ctx_->browser->conn.pump_events(500ms);
  const auto seen = titles();
  EXPECT_TRUE(seen.contains("In2") && seen.contains("In3")) << ::testing::PrintToString(seen);
  EXPECT_FALSE(seen.contains("OUTSIDE") || seen.contains("OUTSIDE-RAN"))
      << ::testing::PrintToString(seen);
  int outside_tabs = 0;
  for (const auto& [id, title, url] : pages())
    if (url == "file://" + out) {
      ++outside_tabs;
      EXPECT_EQ(evaluate_in(title, "document.body ? document.body.innerText : ''")
                    .get<std::string>()
                    .find("outside-text"),
                std::string::npos);
    }
  EXPECT_EQ(outside_tabs, 2);
}

// A folder inside the root opens as Chromium lists it; one outside stays refused.
TEST_F(Chromium, FoldersInsideTheRootShowChromiumsListing) {
  Dir root, outside;
  const std::string r = root.path().string();
  fs::create_directories(root.path() / "sub/deeper");
  root.write("sub/inner.txt", "x");
  outside.write("secret-name.txt", "x");
  ctx_->workspace_root = r;
  for (const std::string& url : {"file://" + r + "/sub/", "file://" + r + "/sub"}) {
    SCOPED_TRACE(url);
    const std::string opened = run("browser_open", Value{{"url", url}});
    EXPECT_TRUE(opened.starts_with("Đã mở: ")) << opened;
    wait_current("file://" + r + "/sub/");
    const std::string listing = run("browser_snapshot");
    EXPECT_NE(listing.find("inner.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("deeper"), std::string::npos) << listing;
  }
  EXPECT_EQ(run("browser_open", Value{{"url", "file://" + outside.path().string() + "/"}}),
            "FAILED JAIL: " + outside.path().string() + "/ nằm ngoài workspace " + r +
                " — tool chỉ được chạm file trong workspace.");
  EXPECT_EQ(eval("location.href"), "file://" + r + "/sub/");
  // A page inside the root cannot list an outside folder either.
  root.write("go.html", "<title>Go</title><script>go=()=>{location.href='file://" +
                            outside.path().string() + "/'}</script>");
  EXPECT_TRUE(
      run("browser_open", Value{{"url", "file://" + r + "/go.html"}}).starts_with("Đã mở: Go — "));
  page_navigates();
  wait_current("chrome-error://chromewebdata/");
  EXPECT_EQ(run("browser_snapshot").find("secret-name"), std::string::npos);
}

// The browser takes the DevTools pipe and listens on no port: no TCP socket of its processes is
// listening, and it wrote no port file.
TEST_F(Chromium, TheBrowserListensOnNoPort) {
  const pid_t pid = ctx_->browser->child.child()->pid();
  std::string cmdline = read_whole_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  // Chromium may rewrite its own command line as one space-separated title once it runs.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_NE((' ' + cmdline).find(" --remote-debugging-pipe "), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("--remote-debugging-port"), std::string::npos);
  auto link = [&](pid_t p, int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(p) + "/fd/" + std::to_string(fd), ec)
        .string();
  };
  EXPECT_EQ(link(pid, 2), "/dev/null");
  EXPECT_TRUE(link(pid, 3).starts_with("pipe:")) << link(pid, 3);
  EXPECT_TRUE(link(pid, 4).starts_with("pipe:")) << link(pid, 4);

  std::set<std::string> listening; // "socket:[inode]" of every listening TCP socket
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_whole_file(table).value_or(""));
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A")
        listening.insert("socket:[" + inode + "]");
    }
  }
  std::vector<pid_t> browser = carrying("TARN_BROWSER_PROFILE=" + *ctx_->profile_dir());
  for (pid_t p : process::numbered_entries())
    if (auto st = process::read_proc_stat(p); st && st->pgrp == pid)
      browser.push_back(p);
  EXPECT_GT(browser.size(), 2u);
  for (pid_t p : browser)
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(p) + "/fd",
                                                fs::directory_options::skip_permission_denied))
      EXPECT_FALSE(listening.contains(link(p, std::stoi(e.path().filename().string()))))
          << p << " listens: "
          << read_whole_file("/proc/" + std::to_string(p) + "/cmdline").value_or("").substr(0, 120);
  EXPECT_FALSE(fs::exists(fs::path(*ctx_->profile_dir()) / "DevToolsActivePort"));
}

TEST_F(Chromium, TimeoutDropsTheSessionAndTheNextToolStartsAnew) {
  open_html("<title>A</title>");
  const pid_t first = ctx_->browser->child.child()->pid();
  ctx_->browser->conn.call_timeout = 1s;
  EXPECT_TRUE(run("browser_open", Value{{"url", "data:text/html,<script>for(;;){}</script>"}})
                  .starts_with("Đã mở"));
  // The page's script never yields: the next command's answer never comes.
  ctx_->browser->conn.call_timeout = 1s;
  EXPECT_EQ(run("browser_snapshot"), "FAILED timeout: waiting for Runtime.evaluate");
  EXPECT_FALSE(ctx_->browser.has_value());
  EXPECT_NE(::kill(first, 0), 0); // killed and reaped
  EXPECT_TRUE(open_html("<title>B</title>").starts_with("Đã mở: B —"));
}

// Dropping the context ends every process of the browser first, the crash handler that left its
// group and session included, and only then removes the profile folder.
TEST_F(Chromium, DroppingTheContextLeavesNothing) {
  open_html("<title>A</title>");
  const pid_t pid = ctx_->browser->child.child()->pid();
  const std::string profile = *ctx_->profile_dir();
  EXPECT_TRUE(fs::path(profile).filename().string().starts_with("tarn-browser-" +
                                                                std::to_string(::getpid()) + "-"));
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string marker = "TARN_BROWSER_PROFILE=" + profile;
  bool left_the_group = false;
  for (pid_t p : carrying(marker))
    if (auto st = process::read_proc_stat(p); st && st->pgrp != pid)
      left_the_group = true;
  EXPECT_TRUE(left_the_group) << "no process of the browser outside its group to test with";
  ctx_.reset();
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(carrying(marker), std::vector<pid_t>{});
  EXPECT_FALSE(fs::exists(profile));
}

// A 404 and a blocked request (port 1 is on the browser's unsafe list) reach browser_console as
// "http 404 <url>" and "net-fail <error>".
TEST_F(Chromium, HttpErrorsAndFailedRequests) {
  Dir site;
  site.write("index.html",
             "<title>S</title><img src=missing.png><img src=http://127.0.0.1:1/x.png>");
  process::Command cmd{.program = "python3",
                       .args = {"-u", "-m", "http.server", "--bind", "127.0.0.1", "0"},
                       .cwd = site.path().string()};
  auto server = process::Child::spawn(cmd);
  ASSERT_TRUE(server);
  BrowserProcess guard(std::move(*server), ""); // ended at the end
  UniqueFd out = const_cast<process::Child*>(guard.child())->take_stdout();
  std::string banner;
  char c;
  while (banner.find('\n') == std::string::npos && ::read(out.get(), &c, 1) == 1)
    banner += c;
  const auto at = banner.find(" port ");
  ASSERT_NE(at, std::string::npos) << banner;
  const std::string port = std::to_string(std::stoi(banner.substr(at + 6)));
  const std::string url = "http://127.0.0.1:" + port + "/index.html";

  EXPECT_TRUE(run("browser_open", Value{{"url", "127.0.0.1:" + port + "/index.html"}})
                  .starts_with("Đã mở: S — " + url));
  wait_current(url);
  const std::string console = run("browser_console");
  EXPECT_NE(console.find("http 404 http://127.0.0.1:" + port + "/missing.png"), std::string::npos)
      << console;
  EXPECT_NE(console.find("net-fail net::ERR_UNSAFE_PORT"), std::string::npos) << console;
}

// On a runtime of one thread: while the tools wait for the browser (its start, the page load,
// the console's quiet period) that thread keeps serving other work, and the tools of one context
// answer in the order they came.
TEST(ChromiumOnRuntime, WaitsHoldNoThread) {
  if (!fs::exists(kChromium))
    GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
  namespace asio = boost::asio;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  // A ticker on the same thread: a blocking wait would stop it until the tool ends.
  int ticks = 0;
  bool stopped = false;
  asio::steady_timer tick(io);
  std::function<void()> arm = [&] {
    tick.expires_after(20ms);
    tick.async_wait([&](boost::system::error_code ec) {
      if (!ec && !stopped) {
        ++ticks;
        arm();
      }
    });
  };
  asio::post(io, arm);

  auto ctx = std::make_shared<ToolContext>();
  ctx->browser_executable = wrapper();
  ctx->executor = io.get_executor();
  std::vector<std::string> answers; // filled on the strand, read after all three came
  std::vector<int> ticks_at;
  std::promise<void> all;
  auto record = [&](std::expected<std::string, std::string> r) {
    answers.push_back(r ? *r : "FAILED " + r.error());
    ticks_at.push_back(ticks);
    if (answers.size() == 3)
      all.set_value();
  };
  const std::string url = "data:text/html,<title>R</title><script>console.log('x')</script>";
  async_run_browser_tool(ctx, "browser_open", Value{{"url", url}}, record);
  async_run_browser_tool(ctx, "browser_console", Value::object(), record);
  async_run_browser_tool(ctx, "browser_snapshot", Value::object(), record);
  ASSERT_EQ(all.get_future().wait_for(120s), std::future_status::ready);
  ctx->idle().wait();
  EXPECT_EQ(answers, (std::vector<std::string>{
                         "Đã mở: R — " + url + " · console: 1 dòng mới (browser_console để xem)",
                         "console.log: x", "(không có element hiển thị trong scope)"}));
  // The browser's start alone takes far longer than a few ticks; the console waits 300 ms.
  EXPECT_GT(ticks_at[0], 10);
  EXPECT_GE(ticks_at[1] - ticks_at[0], 5);

  const pid_t pid = ctx->browser->child.child()->pid();
  const std::string profile = *ctx->profile_dir();
  ctx.reset();
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(fs::exists(profile));
  asio::post(io, [&] {
    stopped = true;
    tick.cancel();
  });
  work.reset();
  runner.join();
}

// Live processes with `arg` among their arguments.
std::vector<pid_t> carrying_arg(const std::string& arg) {
  std::vector<pid_t> out;
  for (pid_t pid : process::numbered_entries()) {
    auto cmd = read_whole_file("/proc/" + std::to_string(pid) + "/cmdline");
    auto st = process::read_proc_stat(pid);
    if (cmd && st && st->state != 'Z' && ('\0' + *cmd).find('\0' + arg + '\0') != std::string::npos)
      out.push_back(pid);
  }
  return out;
}

TEST(ChromiumLaunch, Failures) {
  ToolContext ctx;
  ctx.browser_executable = "/nonexistent/chromium";
  EXPECT_EQ(run_browser_tool(ctx, "browser_open", Value{{"url", "about:blank"}}).error(),
            "launch: tarn.browser.executable = /nonexistent/chromium không tồn tại");
  EXPECT_FALSE(ctx.browser.has_value());

  Dir d;
  auto quits = d.write("quits", "#!/bin/sh\necho starting >&2\nexit 1\n");
  auto silent = d.write("silent", "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(quits, fs::perms::owner_all);
  fs::permissions(silent, fs::perms::owner_all);
  auto r = launch(quits.string(), false, d.path().string());
  EXPECT_EQ(r.error().message(), "launch: Chromium thoát trước khi mở CDP");
  r = launch(silent.string(), false, d.path().string(), 500ms);
  EXPECT_EQ(r.error().message(), "timeout: chờ DevTools listening (10s)");
  // A launcher that leaves a child holding the pipe and exits: its exit ends the wait.
  const std::string held = "600." + std::to_string(::getpid()) + "7";
  auto forks = d.write("forks", "#!/bin/sh\nsleep " + held + " &\nexit 0\n");
  fs::permissions(forks, fs::perms::owner_all);
  r = launch(forks.string(), false, d.path().string(), 60s);
  EXPECT_EQ(r.error().message(), "launch: Chromium thoát trước khi mở CDP");
  EXPECT_TRUE(carrying_arg(held).empty()); // its group went with it
  auto notexec = d.write("plain", "x");
  r = launch(notexec.string(), false, d.path().string());
  EXPECT_TRUE(r.error().message().starts_with("launch: " + notexec.string() + ": "))
      << r.error().message();
}

} // namespace
} // namespace tarn::browser
