/*
 * Drives one Chromium session per context over the DevTools protocol and turns each named tool
 * call into protocol commands and a short text answer. A call enters through a blocking function
 * that holds the context's lock, or through an asynchronous one that queues on the context's
 * strand. Both open the browser on first use, dispatch by tool name, and pass the result through
 * one last step that shortens it or drops a dead session. File addresses are checked against the
 * workspace root before navigation and again whenever the browser requests a file. The context
 * owns the browser and its profile folder, and the browser must end first.
 */
#include "tarn/browser/tools.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include "live_profiles.hpp"
#include "tarn/dirs/known_folders.hpp"
#include "tarn/http/url.hpp"
#include "tarn/json/read.hpp"
#include "tarn/read_file.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"
#include "tarn/workspace/files/confined.hpp"

namespace tarn::browser {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using Kind = BrowserError::Kind;
using namespace std::chrono_literals;

void remove_profile_folders() {
  live_profiles::end_and_remove_all(std::chrono::steady_clock::now() + 5s); // one bound for all
}

// A context that never started a browser has no profile_dir_, so there is nothing to remove.
ToolContext::~ToolContext() {
  browser.reset(); // the browser's processes have ended before its profile goes
  if (profile_dir_)
    live_profiles::remove_folder(*profile_dir_);
}

// Creates the profile folder on the first call and returns the same path afterwards, so a browser
// started after a dropped session reuses it. A failed mkdtemp leaves profile_dir_ unset, and the
// next call tries again. The function takes no lock itself: callers reach it under browser_lock or
// on the strand.
Result<std::string> ToolContext::profile_dir() {
  if (!profile_dir_) {
    // mkdtemp replaces the six X characters in place, so this must be a writable string;
    // afterwards it holds the real folder name.
    std::string tmpl =
        (dirs::temp() / ("tarn-browser-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) // exclusive create, mode 0700
      return fail(Kind::Launch, tmpl + ": " + process::os_error_text(errno));
    std::error_code ec;
    fs::create_directory(fs::path(tmpl) / "tmp", ec); // the browser's scratch folders
    live_profiles::add_folder(tmpl);
    profile_dir_ = std::move(tmpl);
  }
  return *profile_dir_;
}

// A value that is no object, a missing key and a non-string value all give "", so {"ref": 5} reads
// the same as no ref at all. Callers cannot tell these cases apart.
std::string str_arg_or_empty(const json::Value& value, std::string_view key) {
  if (value.is_object())
    if (auto it = value.find(key); it != value.end() && it->is_string())
      return it->get<std::string>();
  return {};
}

// The limit counts bytes and excludes the marker, so a shortened text can be longer than the limit
// by the marker's length.
std::string cut_output(std::string text, std::size_t limit) {
  if (text.size() <= limit)
    return text;
  std::size_t end = limit;
  // text[end] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut would
  // split a character, so it moves back. With "aéb" (61 C3 A9 62) and limit 2, end goes from 2 to
  // 1 and "a" is kept.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  text.resize(end);
  text += kOutputMarker;
  return text;
}

namespace {

std::string not_found_ref(const std::string& ref) {
  return ref + " — chạy browser_snapshot lấy ref mới";
}

} // namespace

// Returns the checked path inside the root, or the refusal text for the caller to show. The
// browser_open check and the serving of each file request both rest on this one function, so they
// judge an address alike.
std::expected<workspace::ConfinedPath, std::string> confine_file_url(const std::string& root,
                                                                     std::string_view url) {
  if (root.empty())
    return std::unexpected("workspace chưa mở — tool không có root");
  // Read as the browser reads it: backslashes are slashes, tabs and line feeds go, dot segments
  // are resolved, and only then is the path percent-decoded.
  auto parsed = http::Url::parse(url);
  const bool usable = parsed && parsed->scheme == "file" && parsed->host.empty();
  std::string path;
  if (parsed)
    path = http::percent_decode(parsed->path);
  else if (url.starts_with("file://"))
    path = http::percent_decode(url.substr(7));
  std::error_code ec;
  const fs::path canon_root = fs::weakly_canonical(fs::path(root), ec);
  // The decoded path may hold any bytes; the refusal names it as valid UTF-8.
  const std::string jail = "JAIL: " + utf8_lossy(path) + " nằm ngoài workspace " +
                           utf8_lossy(canon_root.native()) +
                           " — tool chỉ được chạm file trong workspace.";
  // Decoding can bring in a NUL byte from %00, at which a system call would end the path, so the
  // name checked and the name opened would differ.
  if (!usable || !path.starts_with('/') || path.find('\0') != std::string::npos)
    return std::unexpected(jail);
  // The file the decoded path names, its links followed one by one, must lie inside the root.
  const fs::path lexical = fs::path(path).lexically_normal();
  const fs::path given_root = fs::path(root).lexically_normal();
  std::optional<workspace::ConfinedPath> confined;
  // The root may itself be reached through a link. If /link leads to /real, an address below /real
  // is measured against the canonical root, and one below /link against the root as given.
  if (workspace::path_starts_with(lexical, canon_root))
    confined = workspace::confine_path(canon_root, lexical);
  else
    confined = workspace::confine_path(given_root, lexical);
  if (!confined)
    return std::unexpected(jail);
  return std::move(*confined);
}

// nullopt means the address is allowed. The confined path is discarded, because serve_file_url
// works it out anew when the browser asks for the file.
std::optional<std::string> file_url_refusal(const std::string& root, std::string_view url) {
  auto confined = confine_file_url(root, url);
  if (!confined)
    return std::move(confined.error());
  return std::nullopt;
}

namespace {

// The Content-Type the browser gives a file of this name's extension, for the kinds a page is
// made of; others get none and are sniffed by the browser.
std::string content_type_of(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"xhtml", "application/xhtml+xml"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"txt", "text/plain"},
      {"xml", "text/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
  };
  // Only the part after the last dot counts: "a.min.JS" gives "js". If the last dot belongs to a
  // folder, as in "v1.2/README", the extension "2/README" matches no entry and the result is
  // empty.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos)
    return {};
  std::string ext(name.substr(dot + 1));
  // Lowering only A to Z keeps the comparison independent of the locale.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, type] : kTypes)
    if (e == ext)
      return std::string(type);
  return {};
}

} // namespace

// nullopt stands for every reason not to serve: outside the root, cannot be opened, neither file
// nor folder, too large, or a failed read.
std::optional<CdpConnection::ServedFile> serve_file_url(const std::string& root,
                                                        std::string_view url) {
  auto confined = confine_file_url(root, url);
  if (!confined)
    return std::nullopt;
  // Read beneath the root from the checked path: a folder swapped for a link since the check
  // fails the open instead of leading outside.
  auto file = workspace::open_for_reading(*confined);
  if (!file)
    return std::nullopt;
  if (S_ISDIR(file->st.st_mode))
    return CdpConnection::ServedFile{.folder = true}; // the browser lists its names itself
  // Pipes and devices have no meaningful size and a read from them may block or not end, so only
  // regular files go on. The size is tested before any content is read into memory.
  if (!S_ISREG(file->st.st_mode) ||
      static_cast<std::uint64_t>(file->st.st_size) > kMaxServedFileBytes)
    return std::nullopt;
  // The limit is passed to the read as well, since the file can grow after its size was taken.
  auto body =
      read_to_end(file->fd.get(), kMaxServedFileBytes, static_cast<std::size_t>(file->st.st_size));
  if (!body)
    return std::nullopt;
  return CdpConnection::ServedFile{.body = std::move(*body),
                                   .content_type = content_type_of(confined->target)};
}

namespace {

// The "url" argument; without a known scheme prefix (compared case-sensitively) it gets "http://".
std::string open_url(const json::Value& args) {
  std::string url = str_arg_or_empty(args, "url");
  static constexpr std::string_view kKept[] = {"http://", "https://", "file://", "data:", "about:"};
  if (std::none_of(std::begin(kKept), std::end(kKept),
                   [&](std::string_view p) { return url.starts_with(p); }))
    url = "http://" + url;
  return url;
}

// Sends the navigation, then reads frames itself until the page has loaded or the deadline passes.
// A page that is still loading is not an error: the answer carries a note and the session stays
// usable.
asio::awaitable<Result<std::string>> browser_open(BrowserSession& s, std::string url) {
  const std::size_t before = s.conn.event_count();
  // Braced JSON is built outside the awaited expressions (g++ 12 cannot put it in a coroutine).
  json::Value target{{"url", url}};
  auto nav = co_await s.conn.async_call("Page.navigate", std::move(target), s.session_id);
  if (!nav)
    co_return std::unexpected(nav.error());
  // A load event counts once the main frame has committed this navigation's document: the load
  // of the blank page a new tab starts with can still be on its way and must not end the wait.
  std::string loader;
  if (nav->is_object())
    if (auto l = nav->find("loaderId"); l != nav->end() && l->is_string())
      loader = l->get<std::string>();
  // Without a loaderId in the answer there is nothing to match, so the next load event is
  // accepted.
  bool committed = loader.empty();
  // A fixed point in time, so a page that keeps sending events cannot stretch the wait beyond 15
  // seconds.
  const auto deadline = CdpConnection::Clock::now() + 15s;
  bool loaded = false;
  while (!loaded) {
    auto f = co_await s.conn.async_next_frame(deadline);
    // A timeout or a closed connection ends the wait without failing the tool; loaded stays false
    // and the answer says so.
    if (f.kind != CdpConnection::Frame::Kind::text)
      break;
    auto parsed = json::parse(f.data, json::Surrogates::lossy);
    if (!parsed)
      continue;
    json::Value v = std::move(*parsed);
    if (v.is_object() && v.contains("id")) {
      co_await s.conn.async_file_answer(v); // a late answer, or a guard's
      continue;
    }
    // This loop takes frames off the connection itself, so it must pass on each event before
    // looking at it; otherwise console lines and file requests arriving during the load would be
    // lost.
    co_await s.conn.async_file_event(v);
    if (!v.is_object())
      continue;
    const auto m = v.find("method");
    if (m == v.end() || !m->is_string())
      continue;
    // A frame inside the page carries a parentId and its own loader, so it cannot mark the main
    // document as committed.
    if (*m == "Page.frameNavigated" && !committed) {
      const auto params = v.find("params");
      if (params != v.end() && params->is_object())
        if (auto frame = params->find("frame"); frame != params->end() && frame->is_object())
          if (auto l = frame->find("loaderId");
              l != frame->end() && l->is_string() && *l == loader && !frame->contains("parentId"))
            committed = true;
    } else if (*m == "Page.loadEventFired" && committed) {
      loaded = true;
    }
  }
  const std::string title = (co_await s.async_evaluate_text("document.title")).value_or("");
  const std::size_t after = s.conn.event_count();
  std::string out = "Đã mở: " + title + " — " + url;
  if (!loaded)
    out += " (chưa load xong sau 15s)";
  // The counts are unsigned: a second count below the first would wrap to a huge number, so before
  // 5 and after 3 is reported as 0.
  out += " · console: " + std::to_string(after > before ? after - before : 0) +
         " dòng mới (browser_console để xem)";
  co_return cut_output(std::move(out), kToolOutputLimit);
}

// The selector stays null when it is missing, not a string or only white space, and the script is
// then called with null, which covers the whole page.
asio::awaitable<Result<std::string>> browser_snapshot(BrowserSession& s, const json::Value& args) {
  json::Value selector;
  if (args.is_object())
    if (auto it = args.find("selector"); it != args.end() && it->is_string() &&
                                         !text::trim_white_space(it->get<std::string>()).empty())
      selector = *it;
  // dump() writes the selector as a JSON literal, which is also a JavaScript literal, so quotes
  // inside it stay part of the string instead of ending the argument.
  auto r =
      co_await s.async_evaluate_text(std::string(kSnapshotScript) + "(" + selector.dump() + ")");
  if (!r)
    co_return r;
  co_return cut_output(std::move(*r), kToolOutputLimit);
}

// Asks the page for the element's click point, then sends real mouse input there rather than
// calling click() in script, so the page reacts as it does to a user.
asio::awaitable<Result<std::string>> browser_click(BrowserSession& s, const json::Value& args) {
  const std::string ref = str_arg_or_empty(args, "ref");
  auto v = co_await s.async_evaluate(std::string(kClickPointScript) + "(" +
                                     json::Value(ref).dump() + ")");
  if (!v)
    co_return std::unexpected(v.error());
  // Anything but an object with numeric x and y means the ref is unknown. That is NotFound, which
  // finish does not treat as a lost session.
  const auto x = v->is_object() ? v->find("x") : v->end();
  const auto y = v->is_object() ? v->find("y") : v->end();
  if (!v->is_object() || x == v->end() || y == v->end() || !x->is_number() || !y->is_number())
    co_return fail(Kind::NotFound, not_found_ref(ref));
  const double px = x->get<double>(), py = y->get<double>();
  const std::size_t before = s.conn.event_count();
  // Press and release at the same point form one click; a failure between them ends the tool at
  // once.
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    json::Value event{{"type", type}, {"x", px}, {"y", py}, {"button", "left"}, {"clickCount", 1}};
    if (auto r =
            co_await s.conn.async_call("Input.dispatchMouseEvent", std::move(event), s.session_id);
        !r)
      co_return std::unexpected(r.error());
  }
  // Handlers run after the input command is answered, so events are read for a moment to let their
  // console lines enter the count.
  co_await s.conn.async_pump_events(300ms);
  const std::size_t after = s.conn.event_count();
  co_return "Đã click " + ref +
      " · console: " + std::to_string(after > before ? after - before : 0) + " dòng mới";
}

// Focuses the element, inserts the text at the caret without clearing what is there, and
// optionally presses Enter. An empty text with submit still sends the Enter key.
asio::awaitable<Result<std::string>> browser_type(BrowserSession& s, const json::Value& args) {
  // Only the boolean true submits; the string "true" does not.
  const bool submit = args.is_object() && args.contains("submit") && args["submit"] == true;
  const std::string ref = str_arg_or_empty(args, "ref");
  const std::string text = str_arg_or_empty(args, "text");
  auto v =
      co_await s.async_evaluate(std::string(kFocusScript) + "(" + json::Value(ref).dump() + ")");
  if (!v)
    co_return std::unexpected(v.error());
  // The insert command names no element and goes to whatever has focus, so it must not be sent
  // unless the script confirmed the focus.
  if (*v != true)
    co_return fail(Kind::NotFound, not_found_ref(ref));
  json::Value insert{{"text", text}};
  if (auto r = co_await s.conn.async_call("Input.insertText", std::move(insert), s.session_id); !r)
    co_return std::unexpected(r.error());
  if (submit)
    for (const char* type : {"keyDown", "keyUp"}) {
      json::Value key{{"type", type},
                      {"key", "Enter"},
                      {"code", "Enter"},
                      {"windowsVirtualKeyCode", 13},
                      {"text", "\r"}};
      if (auto r =
              co_await s.conn.async_call("Input.dispatchKeyEvent", std::move(key), s.session_id);
          !r)
        co_return std::unexpected(r.error());
    }
  co_return "Đã gõ vào " + ref + (submit ? " + Enter" : "");
}

// Reads pending events first so that recent lines are included, then takes them out of the
// connection: a second call reports only what came later.
asio::awaitable<Result<std::string>> browser_console(BrowserSession& s) {
  co_await s.conn.async_pump_events(300ms);
  const auto lines = s.conn.take_events();
  if (lines.empty())
    co_return std::string("(không có console/log mới)");
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty())
      out += '\n';
    out += l;
  }
  co_return cut_output(std::move(out), kToolOutputLimit);
}

// The browser's file pages stay inside the context's workspace root, as it is when each request
// is answered. The session lives inside the context, so the context outlives the guard.
CdpConnection::FileServer file_url_guard(ToolContext& ctx) {
  return [&ctx](std::string_view url) { return serve_file_url(ctx.workspace_root, url); };
}

// One tool on the context's open browser. A refused file:// URL leaves the page and the session.
asio::awaitable<Result<std::string>> run_tool(ToolContext& ctx, std::string_view name,
                                              const json::Value& args) {
  // Both entry points open the browser before coming here, so the optional holds a session. The
  // reference stays good during the tool because the session is dropped only in finish, after the
  // tool has ended.
  BrowserSession& s = *ctx.browser;
  if (name == "browser_open") {
    std::string url = open_url(args);
    if (url.starts_with("file://")) {
      if (auto refusal = file_url_refusal(ctx.workspace_root, url))
        co_return fail(Kind::Refused, std::move(*refusal));
      url = http::Url::parse(url)->href(); // the browser loads the address that was checked
    }
    co_return co_await browser_open(s, std::move(url));
  }
  if (name == "browser_snapshot")
    co_return co_await browser_snapshot(s, args);
  if (name == "browser_click")
    co_return co_await browser_click(s, args);
  if (name == "browser_type")
    co_return co_await browser_type(s, args);
  if (name == "browser_console")
    co_return co_await browser_console(s);
  co_return fail(Kind::Refused, "unknown browser tool: " + std::string(name));
}

// The tool's answer; a lost connection or a silent browser drops the session, so the next tool
// starts a new one.
std::expected<std::string, std::string> finish(ToolContext& ctx, Result<std::string> r) {
  if (!r) {
    const BrowserError& e = r.error();
    if (e.kind == Kind::Transport || e.kind == Kind::Timeout)
      ctx.browser.reset();
    return std::unexpected(e.message());
  }
  return cut_output(std::move(*r), kResultLimit);
}

// Arguments are taken by value so that they live in the coroutine across its suspensions: ctx
// keeps the context alive, and run_tool refers to name and args. It runs on the strand, one call
// at a time, and so takes no browser_lock.
asio::awaitable<std::expected<std::string, std::string>>
run_async(std::shared_ptr<ToolContext> ctx, std::string name, json::Value args) {
  if (!ctx->browser) {
    auto profile = ctx->profile_dir();
    if (!profile)
      co_return std::unexpected(profile.error().message());
    auto opened =
        co_await BrowserSession::async_open(ctx->strand(), ctx->browser_executable,
                                            ctx->browser_headed, *profile, file_url_guard(*ctx));
    if (!opened)
      co_return std::unexpected(opened.error().message());
    ctx->browser.emplace(std::move(*opened));
  }
  auto r = co_await run_tool(*ctx, name, args);
  co_return finish(*ctx, std::move(r));
}

} // namespace

// Requires executor to be set. Every caller gets the same strand, which is what orders access to
// busy_, queued_ and idle_.
asio::any_io_executor ToolContext::strand() {
  std::lock_guard lock(strand_lock_); // made on first use, from whichever thread calls first
  if (!strand_)
    strand_ = asio::make_strand(*executor);
  return *strand_;
}

// The future becomes ready once no asynchronous tool is running or queued, at once when there is
// no executor. The posted work holds a plain this, so the context must outlive it. Waiting on the
// runtime's only thread while a tool runs would block that tool.
std::future<void> ToolContext::idle() {
  std::promise<void> p;
  std::future<void> f = p.get_future();
  if (!executor) {
    p.set_value();
    return f;
  }
  asio::dispatch(strand(), [this, p = std::move(p)]() mutable {
    if (busy_)
      idle_.push_back(std::move(p));
    else
      p.set_value();
  });
  return f;
}

// Blocks the calling thread until the tool has answered, with browser_lock held throughout, so
// blocking calls on one context run one after another. name and args outlive the coroutine because
// wait returns only when it is done.
std::expected<std::string, std::string> run_browser_tool(ToolContext& ctx, std::string_view name,
                                                         const json::Value& args) {
  std::lock_guard lock(ctx.browser_lock);
  if (!ctx.browser) {
    auto profile = ctx.profile_dir();
    if (!profile)
      return std::unexpected(profile.error().message());
    auto opened = BrowserSession::open(ctx.browser_executable, ctx.browser_headed, *profile,
                                       file_url_guard(ctx));
    if (!opened)
      return std::unexpected(opened.error().message());
    ctx.browser.emplace(std::move(*opened));
  }
  // The wait runs on the connection's private context; the session is dropped after it ends.
  auto r = ctx.browser->conn.wait(run_tool(ctx, name, args));
  return finish(ctx, std::move(r));
}

void async_run_browser_tool(std::shared_ptr<ToolContext> ctx, std::string name, json::Value args,
                            std::function<void(std::expected<std::string, std::string>)> done) {
  // Fetched beforehand because the lambda below moves ctx away, and the order in which call
  // arguments are evaluated is not fixed.
  const asio::any_io_executor strand = ctx->strand();
  // On the strand, one tool at a time: a call that finds another running waits in the queue.
  asio::dispatch(strand, [ctx = std::move(ctx), name = std::move(name), args = std::move(args),
                          done = std::move(done)]() mutable {
    // Holds its own reference to the context, so a context with queued calls stays alive until
    // they have run. It moves its captures out and can run only once.
    auto start = [ctx, name = std::move(name), args = std::move(args),
                  done = std::move(done)]() mutable {
      // Taken before ctx moves into the coroutine. The completion handler keeps only this weak
      // reference, so it does not prolong the context's life while the answer is delivered.
      std::weak_ptr<ToolContext> weak = ctx;
      const asio::any_io_executor on = ctx->strand();
      asio::co_spawn(on, run_async(std::move(ctx), std::move(name), std::move(args)),
                     [weak, done = std::move(done)](std::exception_ptr e,
                                                    std::expected<std::string, std::string> r) {
                       // On the strand, after the tool let go of the context: whoever drops it last
                       // (this answer's reader may end the run at once) kills the browser.
                       std::function<void()> next;
                       // Both are filled under the short-lived lock below and used after it is
                       // released, when busy_ and the queue are already up to date.
                       std::vector<std::promise<void>> idle;
                       if (auto c = weak.lock()) {
                         // With a call waiting, busy_ stays true and the turn passes straight on.
                         // If A ends while B and C wait, B is next, and a call D made from A's
                         // done lines up behind C.
                         if (!c->queued_.empty()) {
                           next = std::move(c->queued_.front());
                           c->queued_.pop_front();
                         } else {
                           c->busy_ = false;
                           idle.swap(c->idle_);
                         }
                       }
                       // The idle futures are released before done runs, so a caller that also
                       // needs the last answer must wait for that separately.
                       for (auto& p : idle)
                         p.set_value();
                       // An exception skips finish, so its details are replaced by a fixed
                       // message.
                       if (e)
                         r = std::unexpected(std::string("browser tool failed"));
                       // Answering before the next call starts keeps the answers in the order the
                       // calls came.
                       done(std::move(r));
                       if (next)
                         next();
                     });
    };
    if (ctx->busy_) {
      ctx->queued_.push_back(std::move(start));
      return;
    }
    ctx->busy_ = true;
    start();
  });
}

// The names must match those compared in run_tool, or an offered tool is refused as unknown. The
// schemas only describe the arguments; the tools themselves read a missing or mistyped string as
// empty.
std::vector<ToolDefinition> browser_tool_definitions() {
  auto schema = [](json::Value properties, std::vector<std::string> required) {
    json::Value s{{"type", "object"}, {"properties", std::move(properties)}};
    // Tools without mandatory arguments leave "required" out instead of sending an empty list.
    if (!required.empty())
      s["required"] = required;
    return s;
  };
  auto prop = [](const char* type, const char* description) {
    return json::Value{{"type", type}, {"description", description}};
  };
  return {
      {"browser_open",
       "Mở/điều hướng browser inspect (Chromium) tới URL — dùng NGAY sau khi web app đã chạy để "
       "tự xem kết quả thật.",
       schema({{"url", prop("string", "URL cần mở (localhost:5173 tự thêm http://)")}}, {"url"})},
      {"browser_snapshot",
       "Đọc element hiển thị trên trang thành text refs eN (button/link/input kèm nhãn) — hiểu UI "
       "thật thay vì đoán. Ref eN dùng cho browser_click/browser_type.",
       schema({{"selector", prop("string", "CSS selector giới hạn scope (mặc định cả trang)")}},
              {})},
      {"browser_click", "Click element theo ref eN từ browser_snapshot.",
       schema({{"ref", prop("string", "Ref eN (vd e5)")}}, {"ref"})},
      {"browser_type",
       "Gõ text vào input/textarea theo ref eN; submit=true để nhấn Enter sau khi gõ.",
       schema({{"ref", prop("string", "Ref eN của input")},
               {"text", prop("string", "Nội dung cần gõ")},
               {"submit", prop("boolean", "Nhấn Enter sau khi gõ")}},
              {"ref", "text"})},
      {"browser_console",
       "Đọc console/exception/lỗi HTTP mới của trang đang mở — kiểm tra web app có lỗi runtime "
       "không.",
       schema(json::Value::object(), {})},
  };
}

} // namespace tarn::browser
