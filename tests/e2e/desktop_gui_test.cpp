// The real window under X (Xvfb in `make test`): the stand-in page, the command channel, events,
// the "tarn-asset" scheme, the permission gate, window geometry and the clipboard, checked from
// the page's side and with outside X tools (xwininfo, xdotool, xclip).
//
// The page is observed through the back end's test hook: with TARN_UI_TEST_DIR set, the page
// reports to <dir>/report.jsonl and runs the steps the test appends to <dir>/plan.jsonl.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver.hpp"
#include "proc_scan.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

// The process's environment as POSIX provides it, a null-terminated array of "NAME=value" strings.
// `Child` starts from a copy of it.
extern char** environ;

namespace tarn::test {
namespace {

using namespace std::chrono_literals;
using json::Value;

constexpr auto kPatience = 60s; // generous: software rendering on a busy machine

// A child process started by the test; ended by pid when the object goes.
class Child {
public:
  // Starts `argv` with this process's environment plus `extra_env`, its output and errors going to
  // the two files. `argv` and `extra_env` are taken by value because the spawn call needs pointers
  // to writable characters.
  Child(std::vector<std::string> argv, std::vector<std::string> extra_env,
        const std::filesystem::path& out, const std::filesystem::path& err) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      env.emplace_back(*e);
    for (auto& kv : extra_env) {
      // The name is cut with its equals sign, so "HOME=/t" gives "HOME=" and replaces that entry
      // without touching one such as "HOMEPAGE=x". Of two extra entries with the same name, the
      // later wins.
      const auto name = kv.substr(0, kv.find('=') + 1);
      std::erase_if(env, [&](const std::string& s) { return s.starts_with(name); });
      env.push_back(kv);
    }
    // These arrays point into the strings of `argv` and `env`, so they are filled only once `env`
    // has stopped growing; a later push_back could move the strings. The closing null pointers
    // mark the ends for posix_spawnp.
    std::vector<char*> args, envp;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is empty, so a child that reads it sees the end at once. The two output files
    // are created or cut to zero length, and tests read them while the child runs.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The "p" variant searches PATH, which lets tests name "python3" or "xclip" without a
    // directory. A failed spawn leaves the pid at -1, and the destructor then has nothing to end.
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Signals the child only if `wait_exit` has not collected it yet. After that the pid is free for
  // reuse and could belong to another process. The waitpid has no time limit, so the child is gone
  // and reaped when the destructor returns.
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  int pid() const { return pid_; }
  // The exit status once the child has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A status stored by an earlier call ends the loop before it starts, so a child is never
    // waited for twice.
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      // With WNOHANG waitpid gives 0 while the child still runs. A normal exit yields its code,
      // and death by a signal yields 128 plus the signal's number as shells do, for instance 137
      // for signal 9.
      if (::waitpid(pid_, &st, WNOHANG) == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else
        std::this_thread::sleep_for(20ms);
    }
    // Still empty if the time ran out. An empty optional is unequal to any number, so comparing
    // the result with an expected status also catches a child that did not end.
    return status_;
  }

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a shell command and gives its standard output, with the final newline kept. The exit status
// is dropped, and a failed popen gives an empty string just like a command that prints nothing.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Encodes a slash too, so a whole path becomes one URL segment: "/tmp/a b" gives "%2Ftmp%2Fa%20b".
std::string percent_encode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned, because a negative char would index outside `kHex` and is not
  // a valid argument for isalnum.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits come first, then the low four: a percent sign is 0x25 and becomes
      // "%25".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

// xwininfo's view of a window: absolute position, size and map state.
std::optional<Geometry> xwininfo(const std::string& selector) {
  // Error messages are discarded. When the window does not exist, the fields are simply not found
  // in the text and the result is empty.
  const std::string text = capture("xwininfo " + selector + " 2>/dev/null");
  std::smatch m;
  Geometry g;
  // Reads the first whole number after the label and a colon. The sign is optional because a
  // window can lie left of or above the screen's origin.
  auto field = [&](const char* name, int& out) {
    const std::regex re(std::string(name) + R"(:\s+(-?\d+))");
    if (!std::regex_search(text, m, re))
      return false;
    out = std::stoi(m[1]);
    return true;
  };
  if (!field("Absolute upper-left X", g.x) || !field("Absolute upper-left Y", g.y) ||
      !field("Width", g.width) || !field("Height", g.height))
    return std::nullopt;
  g.viewable = text.find("IsViewable") != std::string::npos;
  return g;
}

// The mapped window of process `pid` whose title is exactly `title` (tests run side by side on
// one display, so windows are told apart by their process). Empty when there is none.
std::string window_of(int pid, const std::string& title) {
  // xdotool treats the name as a regular expression and `title` goes in unescaped, so this search
  // only narrows the candidates. The loop below then compares each window's real title, with the
  // newline that xdotool prints after it.
  const std::string ids = capture("xdotool search --all --onlyvisible --pid " +
                                  std::to_string(pid) + " --name '^" + title + "$' 2>/dev/null");
  std::istringstream in(ids);
  std::string id;
  while (std::getline(in, id))
    if (capture("xdotool getwindowname " + id + " 2>/dev/null") == title + "\n")
      return id;
  return {};
}

// One run of the real application with the test hook on.
class GuiApp {
public:
  // Prepares the directory before starting the application, so both hook files exist from the
  // outset. The entries added here come after the caller's and so override them in `Child`. HOME
  // and XDG_DATA_HOME point into the directory to keep the run away from the user's own data.
  explicit GuiApp(std::vector<std::string> extra_env = {}) {
    write_file(dir_ / "plan.jsonl", "");
    write_file(dir_ / "report.jsonl", "");
    std::filesystem::create_directories(dir_ / "home/.local/share");
    extra_env.push_back("TARN_UI_TEST_DIR=" + dir_.path().string());
    extra_env.push_back("HOME=" + (dir_ / "home").string());
    extra_env.push_back("XDG_DATA_HOME=" + (dir_ / "home/.local/share").string());
    extra_env.push_back("GDK_BACKEND=x11");
    extra_env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
    extra_env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    child_.emplace(std::vector<std::string>{tarn_executable().string()}, extra_env,
                   dir_ / "stdout.txt", dir_ / "stderr.txt");
  }

  const TempDir& dir() const { return dir_; }
  Child& child() { return *child_; }

  // Reads the whole report file again on each call. Lines that do not parse are skipped, which
  // also covers a last line that is only half written; a later call picks it up.
  std::vector<Value> reports() {
    std::vector<Value> out;
    std::istringstream in(read_file(dir_ / "report.jsonl"));
    std::string line;
    while (std::getline(in, line))
      if (auto v = json::parse(line))
        out.push_back(std::move(*v));
    return out;
  }

  // The first report (in file order) that satisfies `match`.
  std::optional<Value> wait_report(const std::function<bool(const Value&)>& match,
                                   std::chrono::milliseconds timeout = kPatience) {
    // Each attempt searches from the start of the file, so a report written before the call counts
    // as well. The match is copied out because the list it was found in lasts for one attempt
    // only. On a timeout the result stays empty.
    std::optional<Value> found;
    eventually(
        [&] {
          for (auto& r : reports())
            if (match(r)) {
              found = r;
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }

  // Lifecycle entries have no "report" member, so its presence is tested before anything inside it
  // is read.
  std::optional<Value> wait_kind(const std::string& kind, const std::string& window = "main") {
    return wait_report([&](const Value& r) {
      return r.value("window", "") == window && r.contains("report") &&
             r["report"].value("kind", "") == kind;
    });
  }

  // Hands the page one step; gives its number.
  int post_step(const Value& s) {
    // Appends one line of JSON, and the stream is closed when the function returns. The number
    // given back is the line's place in the plan counted from 0, which the page's step report
    // carries as `n`. Writing to the plan elsewhere would upset the count.
    std::ofstream plan(dir_ / "plan.jsonl", std::ios::app);
    plan << json::to_string(s) << "\n";
    return steps_++;
  }

  // Runs one step in the main window's page and gives its result.
  Value step(const Value& s) {
    // Matching on the step's number keeps the report of an earlier step, still in the file, from
    // being taken for this one.
    const int n = post_step(s);
    auto r = wait_report([&](const Value& v) {
      return v.value("window", "") == "main" && v.contains("report") &&
             v["report"].value("kind", "") == "step" && v["report"]["v"]["n"] == n;
    });
    if (!r) {
      // The test is marked as failed but goes on with a null result. The application's error
      // output is included, since it is often the only hint of why the page stayed silent.
      ADD_FAILURE() << "step " << n << " got no report: " << json::to_string(s) << "\nstderr:\n"
                    << read_file(dir_ / "stderr.txt");
      return Value();
    }
    return (*r)["report"]["v"]["result"];
  }

  // The result is an object with either "ok" and the command's reply, or "err" and the error as
  // the page received it.
  Value invoke(const std::string& cmd, const Value& args = json::Object{}) {
    return step(Value{{"op", "invoke"}, {"cmd", cmd}, {"args", args}});
  }
  Value fetch(const std::string& url) { return step(Value{{"op", "fetch"}, {"url", url}}); }

  // Waits until the page has loaded and answered its first call.
  bool ready() { return wait_kind("first").has_value(); }

private:
  // Members are destroyed in reverse order, so the application is ended before its directory goes.
  // Swapping `dir_` and `child_` would take the directory away from a running process.
  TempDir dir_;
  std::optional<Child> child_;
  int steps_ = 0;
};

bool have_display() {
  return std::getenv("DISPLAY") != nullptr;
}

// This has to be a macro: GTEST_SKIP returns from the function that contains it, so inside a
// helper function the test itself would carry on.
#define REQUIRE_DISPLAY()                                                                          \
  do {                                                                                             \
    if (!have_display()) {                                                                         \
      GTEST_SKIP() << "no X display (make test runs these under Xvfb)";                            \
    }                                                                                              \
  } while (0)

TEST(DesktopGui, MainWindowStartsHiddenThenShowsAndThePageTalksToTheCore) {
  REQUIRE_DISPLAY();
  GuiApp app;
  ASSERT_TRUE(app.ready()) << read_file(app.dir() / "stderr.txt");

  // Created hidden, mapped afterwards (by the setup hook).
  std::vector<std::string> life;
  // Reports from the page lack "lifecycle", and other windows are left out, so `life` holds the
  // main window's states in the order they were written.
  for (auto& r : app.reports())
    if (r.value("window", "") == "main" && r.contains("lifecycle"))
      life.push_back(r["lifecycle"].get<std::string>());
  // Checked as fatal because the next lines index the first two entries.
  ASSERT_GE(life.size(), 2u);
  EXPECT_EQ(life[0], "created-hidden");
  EXPECT_EQ(life[1], "mapped");

  // The page's first call: uuid_v4.
  auto first = app.wait_kind("first");
  // A version 4 UUID has a 4 at the start of its third group and one of 8, 9, a or b at the start
  // of the fourth.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  ASSERT_TRUE((*first)["report"]["v"].contains("ok")) << json::to_string(*first);
  EXPECT_TRUE(std::regex_match((*first)["report"]["v"]["ok"].get<std::string>(), uuid));

  // An unknown command is rejected with the string as such; errors are plain strings.
  EXPECT_EQ(app.invoke("no_such_command"), (Value{{"err", "Command no_such_command not found"}}));
  // The title is empty, but the unknown label is what gets reported.
  EXPECT_EQ(app.invoke("set_window_title", Value{{"label", "nope"}, {"title", ""}}),
            (Value{{"err", "Window 'nope' not found"}}));
  EXPECT_EQ(app.invoke("plugin:app|identifier"), (Value{{"ok", "dev.orvane.tarn"}}));
  // The window plugin's own command is refused even in the main window, while the application's
  // `set_window_title` is open to the page. The log plugin below gets a different message, as it
  // is not found at all.
  EXPECT_EQ(app.invoke("plugin:window|set_title", Value{{"title", "x"}}),
            (Value{{"err", "Command plugin:window|set_title not allowed by ACL"}}));
  EXPECT_EQ(app.invoke("plugin:log|log"), (Value{{"err", "plugin log not found"}}));

  // An event emitted in the core reaches the page with its payload.
  const Value payload{{"n", 7}, {"text", "h\u00e9 \"q\" \u2028"}};
  // The payload mixes a letter outside ASCII, quotes and U+2028, which JavaScript source treats as
  // a line break. It has to survive the way from the page to the core and back unchanged.
  EXPECT_EQ(app.invoke("plugin:event|emit", Value{{"event", "test://ping"}, {"payload", payload}}),
            (Value{{"ok", nullptr}}));
  auto ev = app.wait_report([&](const Value& r) {
    return r.contains("report") && r["report"].value("kind", "") == "event" &&
           r["report"]["v"]["event"] == "test://ping";
  });
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["report"]["v"]["payload"], payload);

  // The outside view: the window is mapped at the configured size, without a frame.
  std::string main_id;
  // The window may be mapped some time after the page's first report, so its id is polled for and
  // kept in `main_id` for the size check.
  ASSERT_TRUE(
      eventually([&] { return !(main_id = window_of(app.child().pid(), "TARN")).empty(); }));
  auto g = xwininfo("-id " + main_id);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->viewable);
  EXPECT_EQ(g->width, 1280);
  EXPECT_EQ(g->height, 800);

  // alert() shows a native dialog and returns at once (the step would hang on a blocking one).
  EXPECT_EQ(app.step(Value{{"op", "alert"}, {"text", "hello from the page"}}),
            (Value{{"returned", true}}));
  EXPECT_TRUE(
      app.wait_report([](const Value& r) { return r.value("lifecycle", "") == "alert-shown"; }));

  // The embedded page's policy admits only its own scripts: eval is refused.
  auto e = app.step(Value{{"op", "eval"}, {"source", "1+1"}});
  EXPECT_TRUE(e.contains("blocked")) << json::to_string(e);
}

TEST(DesktopGui, AssetSchemeServesLocalFilesWithTheirTypes) {
  REQUIRE_DISPLAY();
  GuiApp app;
  ASSERT_TRUE(app.ready()) << read_file(app.dir() / "stderr.txt");
  TempDir files;
  // The contents are not real pictures or fonts. The expected types therefore show that the file's
  // ending decides and not its bytes.
  write_file(files / "pic.png", "PNG fake");
  write_file(files / "50%.css", "body{}");
  write_file(files / "font.woff2", "wOF2");
  write_file(files / "page.html", "<p>x</p>");
  write_file(files / "sp ace.json", "{\"a\":1}");
  write_file(files / "empty.js", "");
  // A directory named like a picture must give 404, the same as a missing file.
  std::filesystem::create_directories(files / "dir.png");
  const std::string root = files.path().string();
  // The slashes in `root` are encoded as well, which is why the cases continue the path with %2F.
  const std::string enc = "tarn-asset://localhost/" + percent_encode(root);

  struct Case {
    std::string url;
    int status;
    // Held as a JSON value so that a null type can be expected where the answer is 404.
    Value type;
    std::string body;
  };
  // The second case has the path with plain slashes. "50%25.css" must be decoded exactly once to
  // reach "50%.css", and "?v=3" is not part of the file name. HTML is given the general binary
  // type, and an empty file is still a 200. %FF decodes to a byte that is not UTF-8 and gives 404.
  const std::vector<Case> cases{
      {enc + "%2Fpic.png", 200, "image/png", "PNG fake"},
      {"tarn-asset://localhost/" + root + "/pic.png", 200, "image/png", "PNG fake"},
      {enc + "%2F50%25.css", 200, "text/css", "body{}"},
      {enc + "%2Ffont.woff2?v=3", 200, "font/woff2", "wOF2"},
      {enc + "%2Fpage.html", 200, "application/octet-stream", "<p>x</p>"},
      {enc + "%2Fsp%20ace.json", 200, "application/json", "{\"a\":1}"},
      {enc + "%2Fempty.js", 200, "text/javascript", ""},
      {enc + "%2Fmissing.png", 404, nullptr, ""},
      {enc + "%2Fdir.png", 404, nullptr, ""},
      {enc + "%2F%FF.png", 404, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = app.fetch(c.url);
    EXPECT_EQ(r.value("status", 0), c.status) << c.url << " " << json::to_string(r);
    EXPECT_EQ(r["type"], c.type) << c.url;
    // For a 404 only the status and the type are compared.
    if (c.status == 200) {
      EXPECT_EQ(r["body"], c.body) << c.url;
    }
  }
}

TEST(DesktopGui, RemotePagesAreRefusedCommandsAndLocalFiles) {
  REQUIRE_DISPLAY();
  GuiApp app;
  ASSERT_TRUE(app.ready()) << read_file(app.dir() / "stderr.txt");
  TempDir site;
  // The file lies beside the served directory "www", not in it, so the page cannot get it from its
  // own web server.
  write_file(site / "secret.txt", "local secret");
  // Each attempt has its own try block, so one refusal does not hide the others, and a single
  // report carries all three outcomes. The encoded path goes into a quoted script string, which it
  // cannot break because percent_encode leaves no quotes or backslashes.
  write_file(site / "www/remote.html", R"(<!doctype html><title>remote</title><script>
const hook = window.webkit.messageHandlers.tarnTest;
const report = (kind, v) => hook.postMessage({k: 'report', kind, v});
(async () => {
  let call;
  try { call = {ok: await window.__TARN__.invoke('uuid_v4', {})}; } catch (e) { call = {err: e}; }
  let plugin;
  try { plugin = {ok: await window.__TARN__.invoke('plugin:app|version', {})}; } catch (e) { plugin = {err: e}; }
  let file;
  try { const r = await fetch(')" + std::string("tarn-asset://localhost/") +
                                           percent_encode((site / "secret.txt").string()) +
                                           R"('); file = {status: r.status, body: await r.text()}; }
  catch (e) { file = {failed: String(e)}; }
  report('remote', {call, plugin, file});
})();
</script>)");
  // A web server on 127.0.0.1 with an ephemeral port, which it prints.
  write_file(site / "serve.py", R"(import http.server, functools, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.HTTPServer(('127.0.0.1', 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)");
  // Port 0 lets the system pick a free one, so parallel runs do not collide. The script prints it
  // with a flush, since output to a file is buffered and the server never ends by itself to write
  // it out.
  Child server({"python3", (site / "serve.py").string(), (site / "www").string()}, {},
               site / "port.txt", site / "server.err");
  std::string port;
  ASSERT_TRUE(eventually([&] {
    // Waiting for the newline makes sure the whole number has been written; it is then cut off
    // before the port goes into the URL.
    port = read_file(site / "port.txt");
    return port.find('\n') != std::string::npos;
  }));
  port.pop_back();

  const std::string url = "http://127.0.0.1:" + port + "/remote.html";
  EXPECT_EQ(
      app.invoke("create_window", Value{{"label", "remote"}, {"title", "Remote"}, {"url", url}}),
      (Value{{"ok", nullptr}}));
  // Both the report's kind and the window's label are "remote", so a report from the main window
  // cannot match.
  auto r = app.wait_kind("remote", "remote");
  ASSERT_TRUE(r) << read_file(app.dir() / "stderr.txt");
  const Value& v = (*r)["report"]["v"];
  EXPECT_EQ(v["call"], (Value{{"err", "Command uuid_v4 not allowed by ACL"}}));
  EXPECT_EQ(v["plugin"], (Value{{"err", "Command plugin:app|version not allowed by ACL"}}));
  // The asset scheme answers other origins 403 and never hands them the file.
  EXPECT_EQ(v["file"].value("status", 0), 403) << json::to_string(v["file"]);
  // The default "?" makes a missing body fail here: the body must be present and empty.
  EXPECT_EQ(v["file"].value("body", "?"), "");

  // The new window: 1200x800 client area, no frame.
  std::string remote_id;
  ASSERT_TRUE(
      eventually([&] { return !(remote_id = window_of(app.child().pid(), "Remote")).empty(); }));
  auto g = xwininfo("-id " + remote_id);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1200);
  EXPECT_EQ(g->height, 800);
}

TEST(DesktopGui, WindowCommandsAgreeWithTheXServer) {
  REQUIRE_DISPLAY();
  GuiApp app;
  ASSERT_TRUE(app.ready()) << read_file(app.dir() / "stderr.txt");
  std::string wid;
  // The id is looked up while the title is still "TARN". The title changes below, after which a
  // search by that name would find nothing.
  ASSERT_TRUE(eventually([&] { return !(wid = window_of(app.child().pid(), "TARN")).empty(); }));

  EXPECT_EQ(app.invoke("set_window_title", Value{{"label", "main"}, {"title", "Renamed"}}),
            (Value{{"ok", nullptr}}));
  // Read without polling, so the new title must already be on the X server when the command
  // answers.
  EXPECT_EQ(capture("xdotool getwindowname " + wid), "Renamed\n");
  EXPECT_EQ(app.invoke("set_window_title", Value{{"label", "main"}, {"title", ""}}),
            (Value{{"ok", nullptr}}));
  // An empty title is accepted and really set; the newline is the one xdotool adds.
  EXPECT_EQ(capture("xdotool getwindowname " + wid), "\n");

  // Monitors: the X screen as xwininfo sees the root window.
  auto root = xwininfo("-root");
  ASSERT_TRUE(root);
  auto monitors = app.invoke("get_monitors");
  ASSERT_TRUE(monitors.contains("ok")) << json::to_string(monitors);
  // The test expects a display with a single monitor, which therefore starts at 0,0 and is as
  // large as the root window.
  ASSERT_EQ(monitors["ok"].size(), 1u);
  const Value& m = monitors["ok"][0];
  EXPECT_EQ(m["width"], root->width);
  EXPECT_EQ(m["height"], root->height);
  EXPECT_EQ(m["x"], 0);
  EXPECT_EQ(m["y"], 0);
  EXPECT_EQ(m["scale_factor"], 1.0);
  EXPECT_TRUE(m["name"].is_string());

  // Saved geometry follows a move made from outside.
  ASSERT_EQ(std::system(("xdotool windowmove " + wid + " 120 45").c_str()), 0);
  Value saved;
  // The move reaches the application with a delay, so saving and reading back are repeated until
  // the new position appears. `saved` is declared outside to show the last value on failure.
  EXPECT_TRUE(eventually([&] {
    if (app.invoke("save_window_state", Value{{"label", "main"}}) != Value{{"ok", nullptr}})
      return false;
    saved = app.invoke("storage_get", Value{{"key", "tarn.windowState"}});
    // The state is stored as a string of JSON and compared as text, so the order of its members
    // matters too.
    return saved ==
           Value{{"ok", R"({"x":120,"y":45,"width":1280,"height":800,"maximized":false})"}};
  })) << json::to_string(saved);
  EXPECT_EQ(app.invoke("save_window_state", Value{{"label", "nope"}}),
            (Value{{"err", "window 'nope' not found"}}));

  // A further window opens with the embedded page, and close_window removes it.
  EXPECT_EQ(app.invoke("create_window", Value{{"label", "second"}, {"title", "Second"}}),
            (Value{{"ok", nullptr}}));
  // A report of kind "first" from the new window shows that its page has loaded and that its
  // command channel works.
  ASSERT_TRUE(app.wait_kind("first", "second"));
  std::string second;
  EXPECT_TRUE(
      eventually([&] { return !(second = window_of(app.child().pid(), "Second")).empty(); }));
  auto g = xwininfo("-id " + second);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1200);
  EXPECT_EQ(g->height, 800);
  // The label alone must be unique; a different title does not help.
  EXPECT_EQ(
      app.invoke("create_window", Value{{"label", "second"}, {"title", "Again"}}).value("err", ""),
      "Failed to create window 'second': a window with label \"second\" already exists");
  EXPECT_EQ(app.invoke("close_window", Value{{"label", "second"}}), (Value{{"ok", nullptr}}));
  // The command may answer before the window is gone from the X server, hence the polling.
  EXPECT_TRUE(eventually([&] { return window_of(app.child().pid(), "Second").empty(); }));

  // Closing the last window ends the application (the page may be gone before it reports).
  app.post_step(Value{{"op", "invoke"}, {"cmd", "close_window"}, {"args", {{"label", "main"}}}});
  // The expected status is 0, so the application has to end normally and not through a signal.
  EXPECT_EQ(app.child().wait_exit(kPatience), 0);
}

TEST(DesktopGui, ClipboardIsTheXClipboard) {
  REQUIRE_DISPLAY();
  GuiApp app;
  ASSERT_TRUE(app.ready()) << read_file(app.dir() / "stderr.txt");
  // The text has characters of two and four bytes in UTF-8, so a mix-up of encodings would show in
  // either direction.
  const std::string text = "h\u00e9llo \U0001F389 clip";
  EXPECT_EQ(app.invoke("clipboard_write_text", Value{{"text", text}}), (Value{{"ok", nullptr}}));
  EXPECT_EQ(capture("xclip -o -selection clipboard"), text);
  EXPECT_EQ(app.invoke("clipboard_read_text"), (Value{{"ok", text}}));

  // Text another program put there.
  TempDir t;
  write_file(t / "in.txt", "from xclip \u2713");
  {
    // With -quiet xclip stays in the foreground instead of moving to a background process. The pid
    // in `Child` is thus the real owner of the selection, and leaving the block ends it.
    Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i", (t / "in.txt").string()}, {},
                t / "o.txt", t / "e.txt");
    // xclip takes the selection over a moment after it starts. Reading too early would still give
    // the text written above.
    ASSERT_TRUE(eventually(
        [&] { return capture("xclip -o -selection clipboard") == "from xclip \u2713"; }));
    EXPECT_EQ(app.invoke("clipboard_read_text"), (Value{{"ok", "from xclip \u2713"}}));
  }
  // Only a picture: no text to read.
  write_file(t / "pic.png", "\x89PNG\r\n\x1a\n");
  {
    Child owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i",
                 (t / "pic.png").string()},
                {}, t / "o.txt", t / "e.txt");
    // TARGETS lists the formats the owner offers, so this waits until the picture has replaced the
    // previous contents.
    ASSERT_TRUE(eventually([&] {
      return capture("xclip -o -selection clipboard -t TARGETS").find("image/png") !=
             std::string::npos;
    }));
    EXPECT_EQ(app.invoke("clipboard_read_text"),
              (Value{{"err", "clipboard read failed: The clipboard contents were not available "
                             "in the requested format or the clipboard is empty."}}));
  }
  // An empty text is still text: reading it back succeeds, unlike the clipboard that held only a
  // picture.
  EXPECT_EQ(app.invoke("clipboard_write_text", Value{{"text", ""}}), (Value{{"ok", nullptr}}));
  EXPECT_EQ(app.invoke("clipboard_read_text"), (Value{{"ok", ""}}));
  EXPECT_EQ(app.invoke("clipboard_write_text", Value::object()).value("err", ""),
            "invalid args `text` for command `clipboard_write_text`: command clipboard_write_text "
            "missing required key text");
}

// SIGTERM ends the GTK core through its main loop as closing the last window does, with status
// 128 + 15, and the WebKit helpers it started end with it.
TEST(DesktopGui, SigtermEndsTheCoreAsTheLastWindowClosing) {
  REQUIRE_DISPLAY();
  // The pid makes the marker unique to this run, so processes of a test running alongside are not
  // mistaken for helpers of this application.
  const std::string value = "gui-sigterm-" + std::to_string(::getpid());
  GuiApp app({"TARN_CHILD_MARKER=" + value});
  ASSERT_TRUE(app.ready()) << read_file(app.dir() / "stderr.txt");
  // The list is taken before the signal, while the helpers still run under the core. The core
  // itself is then removed from it, because `wait_exit` checks its end separately.
  auto running = started_by(app.child().pid(), "TARN_CHILD_MARKER=" + value);
  std::erase_if(running, [&](const Found& f) { return f.pid == app.child().pid(); });
  ASSERT_EQ(::kill(app.child().pid(), SIGTERM), 0);
  // SIGTERM is 15, so the expected status is 143.
  EXPECT_EQ(app.child().wait_exit(kPatience), 128 + SIGTERM);
  EXPECT_TRUE(all_end(running, std::chrono::seconds(60)));
}

TEST(DesktopGui, PerfBootPrintsItsLineAndEndsAfterFiveSeconds) {
  REQUIRE_DISPLAY();
  GuiApp app({"TARN_PERF_BOOT="});
  // No step is posted and no signal is sent, so the application has to end on its own.
  EXPECT_EQ(app.child().wait_exit(kPatience), 0);
  const std::string err = read_file(app.dir() / "stderr.txt");
  // The pattern ties the line to the start of the text or to a newline, so other messages may
  // stand around it but not in front of it on the same line.
  EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)TARN_BOOT_MS=[0-9]+\n"))) << err;
}

} // namespace
} // namespace tarn::test
