// Window, monitor, clipboard, menu and gate behaviour through the headless driver (virtual
// windows, in-memory clipboard, a fixed monitor list), with the exact answer texts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "driver.hpp"
#include "proc_scan.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"
#include "tarn/process/process.hpp"

namespace tarn::test {
namespace {

using json::Value;

Value parse(const std::string& text) {
  return *json::parse(text);
}

struct Case {
  std::string cmd;
  std::string args; // JSON
  std::string ok;   // expected result as JSON text, or empty when an error is expected
  std::string err;
};

void run_cases(Driver& d, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = d.call(c.cmd, parse(c.args));
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.cmd << " " << c.args << ": " << r.error();
      EXPECT_EQ(*r, parse(c.ok)) << c.cmd << " " << c.args;
    } else {
      ASSERT_FALSE(r.has_value()) << c.cmd << " " << c.args << ": " << json::to_string(*r);
      EXPECT_EQ(r.error(), c.err) << c.cmd << " " << c.args;
    }
  }
}

TEST(DesktopHeadless, WindowCommands) {
  Driver d;
  run_cases(
      d,
      {
          {"set_window_title", R"({"label":"main","title":""})", "null", ""},
          {"set_window_title", R"({"label":"nope","title":""})", "", "Window 'nope' not found"},
          {"set_window_title", R"({"label":"Main","title":"x"})", "", "Window 'Main' not found"},
          {"close_window", R"({"label":"nope"})", "", "Window 'nope' not found"},
          {"save_window_state", R"({"label":"nope"})", "", "window 'nope' not found"},
          {"set_window_title", R"({"label":"main"})", "",
           "invalid args `title` for command `set_window_title`: command set_window_title missing "
           "required key title"},
          {"set_window_title", R"({"label":5,"title":""})", "",
           "invalid args `label` for command `set_window_title`: invalid type: integer `5`, "
           "expected "
           "a string"},
          {"create_window", R"({"label":"w1","title":"x","url":"index.html"})", "",
           "Invalid URL: relative URL without a base"},
          {"create_window", R"({"label":"w1","title":"x","url":"http://"})", "",
           "Invalid URL: empty host"},
          {"create_window", R"({"label":"w1","title":"x","url":"http://a:99999/"})", "",
           "Invalid URL: invalid port number"},
          {"create_window", R"({"label":"w1","title":"x","url":"https://example.com/a?b"})", "null",
           ""},
          {"create_window", R"({"label":"w2","title":"x","url":null})", "null", ""},
          {"create_window", R"({"label":"w-3/a:b_\u00e9","title":"x"})", "null", ""},
          {"create_window", R"({"label":"has space","title":"x"})", "",
           "Failed to create window 'has space': invalid window label \"has space\": a label may "
           "only hold letters, digits, '-', '/', ':' and '_'"},
          {"create_window", R"({"label":"w1","title":"again"})", "",
           "Failed to create window 'w1': a window with label \"w1\" already exists"},
          {"set_window_title", R"({"label":"w1","title":"t"})", "null", ""},
          {"close_window", R"({"label":"w1"})", "null", ""},
      });
  // The close was acted on after the command answered.
  auto r = d.call("set_window_title", parse(R"({"label":"w1","title":"t"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Window 'w1' not found");
}

TEST(DesktopHeadless, SaveWindowStateWritesOneCompactRecord) {
  Driver d;
  ASSERT_TRUE(d.call("create_window", parse(R"({"label":"other","title":"x"})")));
  // Any window's save replaces the one record; a new window is 1200x800 logical units.
  ASSERT_EQ(*d.call("save_window_state", parse(R"({"label":"other"})")), Value(nullptr));
  EXPECT_EQ(*d.call("storage_get", parse(R"({"key":"tarn.windowState"})")),
            Value(R"({"x":0,"y":0,"width":1200,"height":800,"maximized":false})"));
  ASSERT_EQ(*d.call("save_window_state", parse(R"({"label":"main"})")), Value(nullptr));
  EXPECT_EQ(*d.call("storage_get", parse(R"({"key":"tarn.windowState"})")),
            Value(R"({"x":0,"y":0,"width":1280,"height":800,"maximized":false})"));
}

TEST(DesktopHeadless, MonitorsKeepTheirKeyOrderAndScale) {
  {
    Driver d;
    auto r = d.call("get_monitors");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, parse(R"([{"name":"headless-0","width":1920,"height":1080,"x":0,"y":0,
                              "scale_factor":1.0}])"));
    EXPECT_TRUE((*r)[0]["scale_factor"].is_number_float());
  }
  // A monitor left of the primary one, and a scaled primary monitor.
  DriverOptions o;
  o.env = {{"TARN_HEADLESS_MONITORS", "-1920,0,1920,1080,1.5;0,0,2560,1440,1"}};
  Driver d(o);
  auto r = d.call("get_monitors");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["x"], -1920);
  EXPECT_EQ((*r)[0]["scale_factor"], 1.5);
  EXPECT_EQ((*r)[1]["width"], 2560);
  // 1200x800 logical units on a primary monitor of scale 1.5 are 1800x1200 pixels.
  ASSERT_TRUE(d.call("create_window", parse(R"({"label":"big","title":"x"})")));
  ASSERT_TRUE(d.call("save_window_state", parse(R"({"label":"big"})")));
  EXPECT_EQ(*d.call("storage_get", parse(R"({"key":"tarn.windowState"})")),
            Value(R"({"x":-1920,"y":0,"width":1800,"height":1200,"maximized":false})"));
}

TEST(DesktopHeadless, Clipboard) {
  Driver d;
  const std::string empty_text = "clipboard read failed: The clipboard contents were not "
                                 "available in the requested format or the clipboard is empty.";
  run_cases(
      d,
      {
          {"clipboard_read_text", "{}", "", empty_text},
          {"clipboard_write_text", R"({"text":""})", "null", ""},
          {"clipboard_read_text", "{}", R"("")", ""},
          {"clipboard_write_text", R"({"text":"emoji \ud83c\udf89 ok"})", "null", ""},
          {"clipboard_read_text", "{}", R"("emoji \ud83c\udf89 ok")", ""},
          {"clipboard_write_text", R"({"text":"before\u0000after"})", "null", ""},
          {"clipboard_read_text", "{}", R"("before")", ""},
          {"clipboard_write_text", "{}", "",
           "invalid args `text` for command `clipboard_write_text`: command clipboard_write_text "
           "missing required key text"},
      });
}

TEST(DesktopHeadless, MenuLabelsWithoutAMenuAndTheGate) {
  Driver d;
  run_cases(
      d,
      {
          {"update_menu_labels", R"({"labels":{}})", "", "no app menu set"},
          {"update_menu_labels", R"({"labels":{"save":"Sichern"}})", "", "no app menu set"},
          // The driver is the main window's local page.
          {"plugin:window|close_nope", "{}", "",
           "Command plugin:window|close_nope not allowed by ACL"},
          {"plugin:window|is_maximized", "{}", "false", ""},
          {"plugin:window|is_visible", "{}", "true", ""},
          {"plugin:window|close|x", "{}", "", "Command plugin:window|close|x not allowed by ACL"},
          {"plugin:", "{}", "", "Command plugin: not allowed by ACL"},
          {"plugin:window|create", "{}", "", "Command plugin:window|create not allowed by ACL"},
          {"plugin:webview|create_webview", "{}", "",
           "Command plugin:webview|create_webview not allowed by ACL"},
          {"plugin:shell|execute", "{}", "", "Command plugin:shell|execute not allowed by ACL"},
          {"plugin:log|log", "{}", "", "plugin log not found"},
          {"plugin:path|join", "{}", "", "Command join not found"},
          {"plugin:app|name", "{}", R"("TARN")", ""},
          {"plugin:app|version", "{}", R"("1.1.0")", ""},
          {"plugin:app|identifier", "{}", R"("dev.orvane.tarn")", ""},
          {"Plugin:app|name", "{}", "", "Command Plugin:app|name not found"},
          {"plugin:shell|open", R"({"path":"file:///etc/passwd"})", "",
           "the target does not match the allowed pattern "
           "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+"},
      });
}

TEST(DesktopHeadless, EmittedEventsReachTheDriver) {
  Driver d;
  ASSERT_TRUE(d.call("plugin:event|emit", parse(R"({"event":"x://y","payload":{"a":[1,2]}})")));
  auto e = d.wait_event("x://y");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload, parse(R"({"a":[1,2]})"));
}

// Requests arrive in whatever pieces the pipe gives: a line split across writes, blank lines,
// and a last line without its newline, whose asynchronous answer the core still waits for
// after the end of input.
TEST(DesktopHeadless, RequestLinesInAnyPiecesOfInput) {
  TempDir home;
  const std::string h = home.path().string();
  auto child = process::Child::spawn({.program = tarn_executable().string(),
                                      .args = {"--headless"},
                                      .env = {{"HOME", h},
                                              {"XDG_DATA_HOME", h + "/.local/share"},
                                              {"XDG_CONFIG_HOME", h + "/.config"},
                                              {"XDG_CACHE_HOME", h + "/.cache"}},
                                      .stdin_mode = process::Stdio::pipe,
                                      .stderr_mode = process::Stdio::null});
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto put = [&](std::string_view text) {
    ASSERT_EQ(::write(in.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // each piece is read alone
  };
  put(R"({"id":1,"cmd":"check_shell)");
  put(R"(_exists","args":{"path":"/bin/sh"}})"
      "\n\n  \r\n");
  put(R"({"id":2,"cmd":"nope"})"
      "\n"
      R"({"id":3,"cmd":"git_is_repo","args":{"path":")" +
      h + R"("}})");
  in.reset();

  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(text, "{\"id\":1,\"ok\":true}\n"
                  "{\"id\":2,\"err\":\"Command nope not found\"}\n"
                  "{\"id\":3,\"ok\":false}\n");
  EXPECT_EQ(child->wait().code, 0);
}

// A core whose standard output the test reads only when it chooses to, as a client that stops
// reading does.
class UnreadCore {
public:
  UnreadCore() {
    const std::string h = home_.path().string();
    auto child = process::Child::spawn({.program = tarn_executable().string(),
                                        .args = {"--headless"},
                                        .env = {{"HOME", h},
                                                {"XDG_DATA_HOME", h + "/.local/share"},
                                                {"XDG_CONFIG_HOME", h + "/.config"},
                                                {"XDG_CACHE_HOME", h + "/.cache"}},
                                        .stdin_mode = process::Stdio::pipe,
                                        .stderr_mode = process::Stdio::null});
    if (!child)
      return;
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }
  ~UnreadCore() {
    if (child_) {
      child_->kill_tree();
      child_->wait();
    }
  }
  bool started() const { return child_.has_value(); }
  pid_t pid() const { return child_->pid(); }
  const process::Child& child() const { return *child_; }

  // False when the core has not taken the lines within the deadline (a core that stopped reading
  // its input fails the test instead of hanging it).
  bool send(std::string_view lines) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!lines.empty()) {
      pollfd p{in_.get(), POLLOUT, 0};
      if (std::chrono::steady_clock::now() > until)
        return false;
      if (::poll(&p, 1, 100) != 1)
        continue;
      const ssize_t n = ::write(in_.get(), lines.data(), std::min<std::size_t>(lines.size(), 4096));
      if (n <= 0)
        return false;
      lines.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void end_input() { in_.reset(); }
  // Whether the core has read every request sent so far.
  bool input_taken() {
    return eventually([&] {
      int unread = 0;
      return ::ioctl(in_.get(), FIONREAD, &unread) == 0 && unread == 0;
    });
  }
  void stop_reading_for_good() { out_.reset(); }

  // An answer larger than the core's output pipe (4 MB of output of `exec`, id 1), and the wait
  // until it has begun to fill the pipe: from then on nothing else can go out until the test
  // reads.
  bool block_output() {
    if (!send(R"({"id":1,"cmd":"exec","args":{"command":"sh","args":["-c",)"
              R"("head -c 4000000 /dev/zero | tr '\\0' a"]}})"
              "\n"))
      return false;
    return eventually([&] {
      int unread = 0;
      if (::ioctl(out_.get(), FIONREAD, &unread) != 0 || unread == 0)
        return false;
      // Asked after the first output: the core sizes its pipe before it writes.
      return unread >= ::fcntl(out_.get(), F_GETPIPE_SZ) / 2;
    });
  }
  // A terminal whose program writes without end (id 2).
  bool flood() {
    return send(R"({"id":2,"cmd":"terminal_spawn","args":{"shell":"/bin/sh",)"
                R"("args":["-c","exec yes"]}})"
                "\n");
  }

  // Everything until the core closes its output.
  std::string read_to_end() {
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(out_.get(), buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

private:
  TempDir home_;
  std::optional<process::Child> child_;
  UniqueFd in_, out_;
};

std::string requests(const std::string& cmd, int first, int count) {
  std::string lines;
  for (int id = first; id < first + count; ++id)
    lines += R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + "\"}\n";
  return lines;
}

// How many times each id was answered.
std::map<std::uint64_t, int> answer_counts(const std::string& text) {
  std::map<std::uint64_t, int> counts;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (text.compare(start, 6, "{\"id\":") != 0)
      continue;
    auto line = json::parse(std::string_view(text).substr(start, nl - start));
    if (line && line->is_object() && (*line)["id"].is_number_unsigned())
      ++counts[(*line)["id"].get<std::uint64_t>()];
  }
  return counts;
}

// A client that stops reading behind a large answer while a terminal streams, then sends
// 3 x 1,000 asynchronous requests: their tasks hand the answers over and end, so the core keeps
// its threads; after the end of input every answer is still written, each once.
TEST(DesktopHeadless, UnreadOutputHoldsNoThreadPerAnswer) {
  UnreadCore core;
  ASSERT_TRUE(core.started());
  ASSERT_TRUE(core.block_output());
  ASSERT_TRUE(core.flood());
  const long before = proc_status_kib(core.pid(), "Threads");
  for (int round = 0; round < 3; ++round)
    ASSERT_TRUE(core.send(requests("lsp_list_servers", 3 + round * 1000, 1000)));
  // The threads a burst started end once idle, down to the blocking pool's 8.
  EXPECT_TRUE(eventually([&] { return proc_status_kib(core.pid(), "Threads") <= before + 8; }))
      << proc_status_kib(core.pid(), "Threads") << " threads, " << before << " before";
  core.end_input();
  const std::string text = core.read_to_end();
  EXPECT_TRUE(text.starts_with(R"({"id":1,"ok":{)")) << text.substr(0, 40);
  EXPECT_NE(text.find(std::string(4000000, 'a')), std::string::npos);
  const auto counts = answer_counts(text);
  EXPECT_EQ(counts.size(), 3002u);
  for (std::uint64_t id = 1; id <= 3002; ++id)
    EXPECT_EQ(counts.contains(id) ? counts.at(id) : 0, 1) << "id " << id;
  EXPECT_EQ(core.child().wait().code, 0);
}

// With answers that cannot go out, a signal still ends the core within its bound; a client that
// has gone for good (EPIPE) lets the end of input finish at once, the rest dropped.
TEST(DesktopHeadless, UnreadOutputNeverHoldsTheEnd) {
  {
    UnreadCore core;
    ASSERT_TRUE(core.started());
    ASSERT_TRUE(core.block_output());
    ASSERT_TRUE(core.flood());
    ASSERT_TRUE(core.send(requests("lsp_list_servers", 3, 100)));
    ASSERT_TRUE(core.input_taken()); // their answers wait behind the first
    ASSERT_EQ(::kill(core.pid(), SIGTERM), 0);
    const auto status = core.child().waiter().wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 128 + SIGTERM);
  }
  {
    UnreadCore core;
    ASSERT_TRUE(core.started());
    ASSERT_TRUE(core.block_output());
    ASSERT_TRUE(core.flood());
    ASSERT_TRUE(core.send(requests("lsp_list_servers", 3, 100)));
    core.stop_reading_for_good();
    core.end_input();
    const auto status = core.child().waiter().wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
}

} // namespace
} // namespace tarn::test
