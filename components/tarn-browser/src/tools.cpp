#include "tarn/browser/tools.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tarn/text/unicode.hpp"

namespace tarn::browser {
namespace fs = std::filesystem;
using Kind = BrowserError::Kind;
using namespace std::chrono_literals;

ToolContext::~ToolContext() {
  browser.reset(); // the browser is killed and reaped before its profile goes
  if (profile_dir_) {
    std::error_code ec;
    fs::remove_all(*profile_dir_, ec);
  }
}

Result<std::string> ToolContext::profile_dir() {
  if (!profile_dir_) {
    std::string tmpl =
        (fs::temp_directory_path() / ("tarn-browser-" + std::to_string(::getpid()) + "-XXXXXX"))
            .string();
    if (!::mkdtemp(tmpl.data())) // exclusive create, mode 0700
      return fail(Kind::Launch, tmpl + ": " + process::os_error_text(errno));
    std::error_code ec;
    fs::create_directory(fs::path(tmpl) / "tmp", ec); // the browser's scratch folders
    profile_dir_ = std::move(tmpl);
  }
  return *profile_dir_;
}

std::string str_arg_or_empty(const json::Value& value, std::string_view key) {
  if (value.is_object())
    if (auto it = value.find(key); it != value.end() && it->is_string())
      return it->get<std::string>();
  return {};
}

std::string cut_output(std::string text, std::size_t limit) {
  if (text.size() <= limit)
    return text;
  std::size_t end = limit;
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

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q)
      return false;
  return true;
}

// A file:// URL opens only when the file it names lies inside the workspace root, lexically and
// by its real path (links followed). Gives the refusal text, or nothing when it may open.
std::optional<std::string> file_url_refusal(const std::string& root, std::string_view url) {
  std::string_view rest = url.substr(7); // after "file://"
  if (!rest.starts_with('/')) {          // a host part: file://localhost/path
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::string path = percent_decode(rest);
  if (root.empty())
    return "workspace chưa mở — tool không có root";
  std::error_code ec;
  const fs::path canon_root = fs::weakly_canonical(fs::path(root), ec);
  const std::string jail = "JAIL: " + path + " nằm ngoài workspace " + canon_root.string() +
                           " — tool chỉ được chạm file trong workspace.";
  if (path.find('\0') != std::string::npos || path.empty())
    return jail;
  const fs::path lexical = fs::path(path).lexically_normal();
  if (!within(canon_root, lexical) && !within(fs::path(root).lexically_normal(), lexical))
    return jail;
  const fs::path real = fs::weakly_canonical(lexical, ec);
  if (ec || !within(canon_root, real))
    return jail;
  return std::nullopt;
}

// The "url" argument; without a known scheme prefix (compared case-sensitively) it gets "http://".
std::string open_url(const json::Value& args) {
  std::string url = str_arg_or_empty(args, "url");
  static constexpr std::string_view kKept[] = {"http://", "https://", "file://", "data:", "about:"};
  if (std::none_of(std::begin(kKept), std::end(kKept),
                   [&](std::string_view p) { return url.starts_with(p); }))
    url = "http://" + url;
  return url;
}

Result<std::string> browser_open(BrowserSession& s, const std::string& url) {
  const std::size_t before = s.conn.event_count();
  auto nav = s.conn.call("Page.navigate", json::Value{{"url", url}}, s.session_id);
  if (!nav)
    return std::unexpected(nav.error());
  // A load event counts once the main frame has committed this navigation's document: the load
  // of the blank page a new tab starts with can still be on its way and must not end the wait.
  std::string loader;
  if (nav->is_object())
    if (auto l = nav->find("loaderId"); l != nav->end() && l->is_string())
      loader = l->get<std::string>();
  bool committed = loader.empty();
  const auto deadline = CdpConnection::Clock::now() + 15s;
  bool loaded = false;
  while (!loaded) {
    auto f = s.conn.next_frame(deadline);
    if (f.kind != CdpConnection::Frame::Kind::text)
      break;
    json::Value v = json::Value::parse(f.data, nullptr, false);
    if (v.is_discarded() || (v.is_object() && v.contains("id")))
      continue;
    handle_cdp_message(s.conn, v);
    if (!v.is_object())
      continue;
    const auto m = v.find("method");
    if (m == v.end() || !m->is_string())
      continue;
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
  const std::string title = s.evaluate_text("document.title").value_or("");
  const std::size_t after = s.conn.event_count();
  std::string out = "Đã mở: " + title + " — " + url;
  if (!loaded)
    out += " (chưa load xong sau 15s)";
  out += " · console: " + std::to_string(after > before ? after - before : 0) +
         " dòng mới (browser_console để xem)";
  return cut_output(std::move(out), kToolOutputLimit);
}

Result<std::string> browser_snapshot(BrowserSession& s, const json::Value& args) {
  json::Value selector;
  if (args.is_object())
    if (auto it = args.find("selector"); it != args.end() && it->is_string() &&
                                         !text::trim_white_space(it->get<std::string>()).empty())
      selector = *it;
  auto r = s.evaluate_text(std::string(kSnapshotScript) + "(" + selector.dump() + ")");
  if (!r)
    return r;
  return cut_output(std::move(*r), kToolOutputLimit);
}

Result<std::string> browser_click(BrowserSession& s, const json::Value& args) {
  const std::string ref = str_arg_or_empty(args, "ref");
  auto v = s.evaluate(std::string(kClickPointScript) + "(" + json::Value(ref).dump() + ")");
  if (!v)
    return std::unexpected(v.error());
  const auto x = v->is_object() ? v->find("x") : v->end();
  const auto y = v->is_object() ? v->find("y") : v->end();
  if (!v->is_object() || x == v->end() || y == v->end() || !x->is_number() || !y->is_number())
    return fail(Kind::NotFound, not_found_ref(ref));
  const double px = x->get<double>(), py = y->get<double>();
  const std::size_t before = s.conn.event_count();
  for (const char* type : {"mousePressed", "mouseReleased"})
    if (auto r = s.conn.call(
            "Input.dispatchMouseEvent",
            json::Value{
                {"type", type}, {"x", px}, {"y", py}, {"button", "left"}, {"clickCount", 1}},
            s.session_id);
        !r)
      return std::unexpected(r.error());
  s.conn.pump_events(300ms);
  const std::size_t after = s.conn.event_count();
  return "Đã click " + ref + " · console: " + std::to_string(after > before ? after - before : 0) +
         " dòng mới";
}

Result<std::string> browser_type(BrowserSession& s, const json::Value& args) {
  const bool submit = args.is_object() && args.contains("submit") && args["submit"] == true;
  const std::string ref = str_arg_or_empty(args, "ref");
  const std::string text = str_arg_or_empty(args, "text");
  auto v = s.evaluate(std::string(kFocusScript) + "(" + json::Value(ref).dump() + ")");
  if (!v)
    return std::unexpected(v.error());
  if (*v != true)
    return fail(Kind::NotFound, not_found_ref(ref));
  if (auto r = s.conn.call("Input.insertText", json::Value{{"text", text}}, s.session_id); !r)
    return std::unexpected(r.error());
  if (submit)
    for (const char* type : {"keyDown", "keyUp"})
      if (auto r = s.conn.call("Input.dispatchKeyEvent",
                               json::Value{{"type", type},
                                           {"key", "Enter"},
                                           {"code", "Enter"},
                                           {"windowsVirtualKeyCode", 13},
                                           {"text", "\r"}},
                               s.session_id);
          !r)
        return std::unexpected(r.error());
  return "Đã gõ vào " + ref + (submit ? " + Enter" : "");
}

Result<std::string> browser_console(BrowserSession& s) {
  s.conn.pump_events(300ms);
  const auto lines = s.conn.take_events();
  if (lines.empty())
    return std::string("(không có console/log mới)");
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty())
      out += '\n';
    out += l;
  }
  return cut_output(std::move(out), kToolOutputLimit);
}

} // namespace

std::expected<std::string, std::string> run_browser_tool(ToolContext& ctx, std::string_view name,
                                                         const json::Value& args) {
  std::lock_guard lock(ctx.browser_lock);
  if (!ctx.browser) {
    auto profile = ctx.profile_dir();
    if (!profile)
      return std::unexpected(profile.error().message());
    auto opened = BrowserSession::open(ctx.browser_executable, ctx.browser_headed, *profile);
    if (!opened)
      return std::unexpected(opened.error().message());
    ctx.browser.emplace(std::move(*opened));
  }
  BrowserSession& s = *ctx.browser;
  Result<std::string> r;
  if (name == "browser_open") {
    const std::string url = open_url(args);
    if (url.starts_with("file://"))
      if (auto refusal = file_url_refusal(ctx.workspace_root, url))
        return std::unexpected(*refusal); // the page stays; the session too
    r = browser_open(s, url);
  } else if (name == "browser_snapshot")
    r = browser_snapshot(s, args);
  else if (name == "browser_click")
    r = browser_click(s, args);
  else if (name == "browser_type")
    r = browser_type(s, args);
  else if (name == "browser_console")
    r = browser_console(s);
  else
    return std::unexpected("unknown browser tool: " + std::string(name));
  if (!r) {
    const BrowserError& e = r.error();
    if (e.kind == Kind::Transport || e.kind == Kind::Timeout)
      ctx.browser.reset();
    return std::unexpected(e.message());
  }
  return cut_output(std::move(*r), kResultLimit);
}

std::vector<ToolDefinition> browser_tool_definitions() {
  auto schema = [](json::Value properties, std::vector<std::string> required) {
    json::Value s{{"type", "object"}, {"properties", std::move(properties)}};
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
