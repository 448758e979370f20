// The shell's own pieces without a window: the permission table and gate, the asset scheme's
// path and type rules and its responses, URL checks, the menu bridge, the embedded page and the
// configuration.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tarn/app/asset_scheme.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/context.hpp"
#include "tarn/app/menu.hpp"
#include "tarn/app/run.hpp"
#include "tarn/app/window_commands.hpp"
#include "tarn/app/dispatcher.hpp"
#include "tarn/json/read.hpp"
#include "tarn/ui/assets.hpp"

namespace tarn::app {
namespace {

// Fills in only what the gate tests vary: command, origin and label. The one label serves as both
// window and webview, which is why it is copied and not moved.
desktop::IncomingCall call_from(std::string command, std::string origin,
                                std::string window = "main") {
  desktop::IncomingCall c;
  c.command = std::move(command);
  c.origin = std::move(origin);
  c.window = window;
  c.webview = window;
  return c;
}

// Pins the size of the resolved table so that a grant added or dropped by accident is noticed. The
// map holds 101 command names but 109 grants, because one command may be granted more than once:
// the dialog message command alone has four. A deliberate change to the permissions has to update
// these counts.
TEST(PermissionTable, ResolvesTheMainWindowGrants) {
  const auto table = resolve_permissions();
  std::size_t entries = 0;
  for (const auto& [name, grants] : table.allowed)
    entries += grants.size();
  EXPECT_EQ(table.allowed.size(), 101u);
  EXPECT_EQ(entries, 109u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.app_permissions);
  EXPECT_EQ(table.allowed.at("plugin:dialog|message").size(), 4u);
  EXPECT_EQ(table.allowed.at("plugin:shell|open").size(), 2u);
  EXPECT_EQ(table.allowed.at("plugin:window|is_maximized").size(), 2u);
  // No grant reaches beyond local pages in the window labelled exactly "main"; the empty webview
  // list means the grants are expressed by window only.
  for (const auto& [name, grants] : table.allowed)
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local) << name;
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << name;
      EXPECT_TRUE(g.webviews.empty()) << name;
    }
}

// Covers the three outcomes of the gate. Names without the exact "plugin:" prefix go to the
// dispatcher when the origin is the app's own page, whatever the window and even if no such
// command exists. Plugin commands also need a matching grant for the window. Any other origin, the
// empty one included, is refused.
TEST(PermissionGate, Verdicts) {
  const auto table = resolve_permissions();
  const std::string local = "tarn://localhost/index.html";
  const std::string remote = "https://example.com/";
  // A file shown through the asset scheme counts as foreign: its origin is refused just like a
  // remote site.
  const std::string asset = "tarn-asset://localhost/%2Ftmp%2Fa.html";
  using R = GateVerdict::Route;
  struct Case {
    std::string command, origin, window;
    R route;
    std::string plugin, cmd;
  };
  // The near misses matter most. "Plugin:" with a capital is an ordinary command name, "Main" and
  // "main2" do not match the window "main", and a second bar or an empty plugin name is refused.
  // The later rows list window, webview and shell commands that are not granted, so even the main
  // window may not call them.
  const std::vector<Case> cases{
      {"uuid_v4", local, "main", R::dispatcher, "", ""},
      {"uuid_v4", local, "other", R::dispatcher, "", ""},
      {"no_such", local, "main", R::dispatcher, "", ""},
      {"Plugin:window|close", local, "main", R::dispatcher, "", ""},
      {"uuid_v4", remote, "main", R::refused, "", ""},
      {"uuid_v4", asset, "main", R::refused, "", ""},
      {"uuid_v4", "", "main", R::refused, "", ""},
      {"plugin:window|close", local, "main", R::plugin, "window", "close"},
      {"plugin:window|minimize", local, "main", R::plugin, "window", "minimize"},
      {"plugin:window|start_dragging", local, "main", R::plugin, "window", "start_dragging"},
      {"plugin:window|toggle_maximize", local, "main", R::plugin, "window", "toggle_maximize"},
      {"plugin:log|log", local, "main", R::plugin, "log", "log"},
      {"plugin:window|close", remote, "main", R::refused, "", ""},
      {"plugin:window|close", local, "Main", R::refused, "", ""},
      {"plugin:window|close", local, "main2", R::refused, "", ""},
      {"plugin:event|listen", local, "second", R::refused, "", ""},
      {"plugin:window|close|more", local, "main", R::refused, "", ""},
      {"plugin:", local, "main", R::refused, "", ""},
      {"plugin:window|set_title", local, "main", R::refused, "", ""},
      {"plugin:window|set_size", local, "main", R::refused, "", ""},
      {"plugin:window|set_position", local, "main", R::refused, "", ""},
      {"plugin:window|hide", local, "main", R::refused, "", ""},
      {"plugin:window|show", local, "main", R::refused, "", ""},
      {"plugin:window|create", local, "main", R::refused, "", ""},
      {"plugin:window|destroy", local, "main", R::refused, "", ""},
      {"plugin:webview|create_webview", local, "main", R::refused, "", ""},
      {"plugin:shell|execute", local, "main", R::refused, "", ""},
      {"plugin:shell|spawn", local, "main", R::refused, "", ""},
  };
  for (const auto& c : cases) {
    const auto v = gate(table, call_from(c.command, c.origin, c.window));
    EXPECT_EQ(v.route, c.route) << c.command << " from " << c.origin << " in " << c.window;
    // The refusal repeats the command as it was sent, prefix included, and gives the same text
    // whether origin, window or grant was the cause.
    if (c.route == R::refused) {
      EXPECT_EQ(v.error, "Command " + c.command + " not allowed by ACL");
    }
    // The name is split at the bar: "plugin:window|close" gives plugin "window" and command
    // "close". The two columns are left empty in the other rows because they are not compared
    // there.
    if (c.route == R::plugin) {
      EXPECT_EQ(v.plugin, c.plugin);
      EXPECT_EQ(v.command, c.cmd);
    }
  }
}

// A pattern must cover the whole string and is case-sensitive. The star may match nothing, while
// the question mark takes exactly one character, so "a?c" fails on "ac". For "a?c*" on "abcdef",
// the question mark takes b and the star takes def.
TEST(PermissionGate, GlobPatterns) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "Main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("win-*", "win-7"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a?c*", "abcdef"));
  EXPECT_FALSE(glob_match("a?c", "ac"));
}

// One leading slash is dropped and percent escapes are decoded once, so "//home/u/a.png" and
// "/%2Fhome%2Fu%2Fa.png" both become absolute, while "/notes/a.txt" becomes relative. Malformed or
// cut-off escapes stay as written, and a plus sign is not turned into a space. A result that is
// not valid UTF-8, such as a lone %FF byte, gives an empty path.
TEST(AssetScheme, PathDecoding) {
  struct Case {
    std::string url_path, file;
  };
  const std::vector<Case> cases{
      {"//home/u/a.png", "/home/u/a.png"},
      {"/%2Fhome%2Fu%2Fa.png", "/home/u/a.png"},
      {"/%2fhome%2fu%2fa.png", "/home/u/a.png"},
      {"/notes/a.txt", "notes/a.txt"},
      {"/x/50%25.css", "x/50%.css"},
      {"/x/50%zz.css", "x/50%zz.css"},
      {"/x/a%2", "x/a%2"},
      {"/x/a+b.js", "x/a+b.js"},
      {"/x/%FF.png", ""},
      {"/x/%C3%A9.png", "x/\xc3\xa9.png"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(asset_file_path(c.url_path), c.file) << c.url_path;
}

// The type follows from the last extension of the last path component, compared in lower case
// only: "a.tar.js" is a script, but "a.PNG", a bare ".png" and "/d.png/noext" are not recognised.
// Everything unlisted, HTML pages included, falls back to application/octet-stream.
TEST(AssetScheme, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a.js", "text/javascript"},  {"a.css", "text/css"},       {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},      {"a.jpeg", "image/jpeg"},    {"a.gif", "image/gif"},
      {"a.svg", "image/svg+xml"},   {"a.ico", "image/x-icon"},   {"a.ttf", "font/ttf"},
      {"a.webp", "image/webp"},     {"a.woff", "font/woff"},     {"a.woff2", "font/woff2"},
      {"a.json", "application/json"}, {"a.wasm", "application/wasm"},
      {"/dir/a.PNG", "application/octet-stream"}, {"/dir/.png", "application/octet-stream"},
      {"/dir/noext", "application/octet-stream"}, {"/dir/page.html", "application/octet-stream"},
      {"/d.png/noext", "application/octet-stream"}, {"/d/..", "application/octet-stream"},
      {"/d/a.tar.js", "text/javascript"},          {"/d/a.mjs", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases)
    EXPECT_EQ(asset_content_type(path), type) << path;
}

TEST(AssetScheme, ResponsesAndOwnPagesOnly) {
  // The process id in the name keeps test runs that happen at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("tarn-asset-" + std::to_string(getpid()));
  // A directory with an image name, to show that the extension alone does not get a path served.
  std::filesystem::create_directories(dir / "sub.png");
  std::ofstream(dir / "a.png", std::ios::binary) << "PNGDATA";
  std::ofstream(dir / "empty.css", std::ios::binary) << "";
  const std::string own = "tarn://localhost/index.html";
  // Callers put "/" before an absolute path, which makes a double slash. The handler drops one,
  // and the other keeps the path absolute.
  auto req = [&](std::string path, std::string requester) {
    return desktop::SchemeRequest{"tarn-asset://localhost" + path, path, requester};
  };
  using H = std::vector<std::pair<std::string, std::string>>;

  auto ok = asset_protocol_handler(req("/" + (dir / "a.png").string(), own));
  EXPECT_EQ(ok.status, 200);
  // The headers are compared as an ordered list, so their order is part of the check.
  EXPECT_EQ(ok.headers, (H{{"Content-Type", "image/png"}, {"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(ok.body, "PNGDATA");

  // Reading zero bytes is a success, not a failed read.
  auto empty = asset_protocol_handler(req("/" + (dir / "empty.css").string(), own));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  // A missing file and a directory get the same answer, and the 404 still carries the cross-origin
  // header but no content type.
  for (const auto& missing : {dir / "none.png", dir / "sub.png"}) {
    auto r = asset_protocol_handler(req("/" + missing.string(), own));
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.headers, (H{{"Access-Control-Allow-Origin", "*"}}));
    EXPECT_EQ(r.body, "");
  }
  // The file requested here exists and was served above, so the 403 depends on the requester
  // alone. Pages of the asset scheme itself are refused too, as are an opaque "null" origin and an
  // empty one.
  for (const std::string other : {"https://example.com", "http://127.0.0.1:8000/x.html",
                                  "tarn-asset://localhost/x.html", "null", ""}) {
    auto r = asset_protocol_handler(req("/" + (dir / "a.png").string(), other));
    EXPECT_EQ(r.status, 403) << other;
    EXPECT_EQ(r.body, "") << other;
  }
  std::filesystem::remove_all(dir);
}

TEST(AssetScheme, ServesRegularFilesOnly) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarn-asset-special-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a.png", std::ios::binary) << "PNGDATA";
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  // The link itself is an ordinary directory entry, so the check has to look at what it points to.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.png");
  const std::string own = "tarn://localhost/index.html";
  // A FIFO without a writer would hold the responder for ever, /dev/zero never ends, and a
  // decoded NUL would cut the path down to "a.png".
  for (const std::string& path :
       {"/" + (dir / "fifo.png").string(), "/" + (dir / "zero.png").string(),
        "/" + (dir / "a.png").string() + "%00.txt"}) {
    auto r =
        asset_protocol_handler(desktop::SchemeRequest{"tarn-asset://localhost" + path, path, own});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  // The same file without the %00 suffix is served, which shows that the suffix caused the 404
  // above and not a missing file.
  EXPECT_EQ(asset_protocol_handler(
                desktop::SchemeRequest{"tarn-asset://localhost/" + (dir / "a.png").string(),
                                       "/" + (dir / "a.png").string(), own})
                .body,
            "PNGDATA");
  // A file larger than the memory the system can give is refused before it is read.
  std::ofstream(dir / "disk.img").close();
  // Extending an empty file makes it 64 GiB long (64 shifted left by 30) without writing that much
  // data, on file systems with sparse files. The shift is done in 64 bits because the result does
  // not fit an int.
  ASSERT_EQ(::truncate((dir / "disk.img").c_str(), std::int64_t{64} << 30), 0);
  const std::string huge = "/" + (dir / "disk.img").string();
  auto r =
      asset_protocol_handler(desktop::SchemeRequest{"tarn-asset://localhost" + huge, huge, own});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  std::filesystem::remove_all(dir);
}

TEST(CreateWindowUrl, AbsoluteUrlsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://example.com/a?b#c", ""},
      {"http://127.0.0.1:8080/", ""},
      {"http://[::1]:80/", ""},
      {"mailto:someone@example.com", ""},
      {"tarn://localhost/index.html", ""},
      {"file:///etc/hosts", ""},
      {"index.html", "relative URL without a base"},
      {"/index.html", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1http://x", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://:80/", "empty host"},
      {"http://a:99999/", "invalid port number"},
      {"http://a:8x/", "invalid port number"},
      {"http://a b/", "invalid domain character"},
      {"http://[::1/", "invalid IPv6 address"},
  };
  for (const auto& [url, err] : cases) {
    auto r = check_absolute_url(url);
    if (err.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is never read from a
      // successful result.
      EXPECT_TRUE(r.has_value()) << url << ": " << r.error();
    } else {
      EXPECT_EQ(r ? std::string("ok") : r.error(), err) << url;
    }
  }
}

TEST(Monitors, KeysInOrder) {
  // The bounds are given as x, y, width, height, but the JSON lists width and height first. A
  // swapped pair would show, since x is -1920 and width 1920.
  std::vector<desktop::Monitor> ms{{"DP-1", {-1920, 0, 1920, 1080}, 1.0},
                                   {std::nullopt, {0, 0, 0, 0}, 1.25}};
  // Compared as text because key order and number format count: the scale stays 1.0 rather than 1,
  // and a monitor without a name gets null instead of losing the key.
  EXPECT_EQ(monitors_json(ms),
            R"([{"name":"DP-1","width":1920,"height":1080,"x":-1920,"y":0,"scale_factor":1.0},)"
            R"({"name":null,"width":0,"height":0,"x":0,"y":0,"scale_factor":1.25}])");
  EXPECT_EQ(monitors_json({}), "[]");
}

// The menu script, run by Node.js with a stand-in window: the page sees the id unchanged.
TEST(MenuBridge, IdsArriveIntactInThePage) {
  // Node.js is an optional tool here, so its absence skips the test instead of failing it.
  if (std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not installed";
  // Each id could break a script that pastes it in carelessly: quotes and a backslash before a
  // quote end or extend the literal, a line break splits it, "</script>" closes an inline script,
  // and U+2028 counts as a line terminator in JavaScript. The emoji lies outside the basic plane
  // and takes two UTF-16 units there.
  const std::vector<std::string> ids{"save", "it's", "back\\slash", "both\\'", "line\nbreak",
                                     "quote\"d", "</script>", "\u2028sep", "\u00e9\U0001F389"};
  for (const auto& id : ids) {
    const auto file = std::filesystem::temp_directory_path() / "tarn-menu-script.js";
    std::ofstream(file) << "class CustomEvent { constructor(t, i) { this.type = t; this.detail = "
                           "i.detail; } }\n"
                           "const window = { dispatchEvent(e) { process.stdout.write("
                           "JSON.stringify([e.type, e.detail])); } };\n"
                        << menu_event_script(id) << ";\n";
    std::string out;
    if (FILE* p = popen(("node " + file.string()).c_str(), "r")) {
      char buf[512];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
      pclose(p);
    }
    auto v = json::parse(out);
    // Stops before the indexing below if the script had a syntax error and printed nothing usable;
    // the output is shown with the id.
    ASSERT_TRUE(v) << id << ": " << out;
    EXPECT_EQ((*v)[0], "tarn-native-menu");
    EXPECT_EQ((*v)[1], id);
    std::filesystem::remove(file);
  }
}

// Only plain items and submenus take a new label. The check, predefined and icon items keep their
// text although the map has entries for them. An id used twice, like "save", is renamed in both
// places, and the unknown id "ghost" has no effect.
TEST(MenuBridge, LabelWalk) {
  using K = desktop::MenuItemKind;
  std::vector<desktop::MenuItem> menu{
      {K::submenu, "file_menu", "File",
       {{K::plain, "save", "Save", {}},
        {K::check, "autosave", "Auto Save", {}},
        {K::predefined, "sep", "", {}},
        {K::submenu, "recent", "Recent", {{K::plain, "save", "Save too", {}}}}}},
      {K::icon, "about", "About", {}},
      {K::submenu, "edit_menu", "Edit", {{K::plain, "find", "Find", {}}}},
  };
  menu_label_walk(menu, {{"file_menu", "Datei"}, {"save", "Sichern"}, {"autosave", "x"},
                         {"sep", "x"}, {"about", "x"}, {"find", "Suchen"}, {"ghost", "x"}});
  EXPECT_EQ(menu[0].text, "Datei");
  EXPECT_EQ(menu[0].items[0].text, "Sichern");
  EXPECT_EQ(menu[0].items[1].text, "Auto Save");
  EXPECT_EQ(menu[0].items[2].text, "");
  EXPECT_EQ(menu[0].items[3].text, "Recent"); // not keyed, children still visited
  EXPECT_EQ(menu[0].items[3].items[0].text, "Sichern");
  EXPECT_EQ(menu[1].text, "About");
  EXPECT_EQ(menu[2].items[0].text, "Suchen");
}

// Runs the real command through registration, dispatch and argument decoding, so it covers the
// step LabelWalk leaves out: getting the menu from the backend and putting the new labels back.
TEST(MenuBridge, UpdateMenuLabelsWithAnInstalledMenu) {
  auto backend = desktop::make_headless_backend();
  App app(*backend);
  CommandTable table;
  register_modules(table, app);
  std::vector<std::pair<std::string, std::string>> got;
  auto run = [&](std::string args) {
    desktop::IncomingCall in;
    in.command = "update_menu_labels";
    in.payload = *json::parse(args);
    in.responder = {[&](std::string t) { got.emplace_back("ok", t); },
                    [&](std::string t) { got.emplace_back("err", t); }};
    dispatch(app, table, std::move(in));
    // Relies on the command answering before dispatch() returns; with a late reply, back() would
    // give the previous answer or read an empty vector.
    return got.back();
  };
  using P = std::pair<std::string, std::string>;
  // A missing menu is an error even when there is nothing to rename; once a menu is installed, the
  // same arguments succeed with the JSON text null.
  EXPECT_EQ(run(R"({"labels":{}})"), (P{"err", "no app menu set"}));
  backend->set_app_menu(std::vector<desktop::MenuItem>{
      {desktop::MenuItemKind::plain, "save", "Save", {}}});
  EXPECT_EQ(run(R"({"labels":{}})"), (P{"ok", "null"}));
  // The menu is asked from the backend again after each call, so the check sees what is installed
  // and not a local copy.
  EXPECT_EQ((*backend->app_menu())[0].text, "Save");
  EXPECT_EQ(run(R"({"labels":{"save":"Sichern"}})"), (P{"ok", "null"}));
  EXPECT_EQ((*backend->app_menu())[0].text, "Sichern");
  // Labels must be strings. Only the outcome is compared, as the exact rejection text belongs to
  // the decoder tests.
  EXPECT_EQ(run(R"({"labels":{"save":1}})").first, "err");
}

TEST(EmbeddedInterface, IndexPageAndItsPolicy) {
  auto index = ui::read_embedded("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<title>TARN</title>"), std::string::npos);
  EXPECT_FALSE(ui::read_embedded("/missing.html"));
  ASSERT_EQ(ui::script_hashes().size(), 1u);
  const auto hash = ui::script_hashes()[0];
  // The length follows from the format: 8 characters for the opening quote and "sha256-", 44 for
  // 32 bytes in base64, and 1 for the closing quote make 53.
  EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'") && hash.size() == 53) << hash;
  const std::string csp = embedded_csp();
  // The inline script of the page may run only because its hash is in the policy. Comparing
  // against the computed hash, not a copied one, lets the script change without an edit here.
  EXPECT_NE(csp.find("script-src 'self' " + std::string(hash)), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

TEST(Configuration, EmbeddedValues) {
  const auto& c = app_config();
  EXPECT_EQ(c.product_name, "TARN");
  EXPECT_EQ(c.version, "1.1.0");
  EXPECT_EQ(c.identifier, "dev.orvane.tarn");
  // An assertion rather than an expectation, because the reference to windows[0] below needs an
  // element.
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "TARN");
  EXPECT_EQ(w.width, 1280u);
  EXPECT_EQ(w.height, 800u);
  EXPECT_EQ(w.min_width, 800u);
  EXPECT_EQ(w.min_height, 600u);
  // The window is configured to start hidden and without system decorations, so neither may be
  // assumed by code that runs at startup.
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  // at() throws if the updater section is missing, which fails the test before any of its values
  // are read.
  const auto& updater = c.plugins.at("updater");
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  EXPECT_TRUE(updater["endpoints"][0].get<std::string>().starts_with("https://"));
  EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/latest.json"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  const auto ctx = app_context();
  EXPECT_EQ(ctx.default_window_icon.size(), 4096u);
  // The numeric parts have to agree with the version string checked above, so a version bump
  // touches both places.
  EXPECT_EQ(ctx.package.version.major, 1u);
  EXPECT_EQ(ctx.package.version.minor, 1u);
  EXPECT_EQ(ctx.package.version.patch, 0u);
}

} // namespace
} // namespace tarn::app
