// Extension install, uninstall and the installed list, the marketplace search and the extension
// API commands through the headless driver. Packages are real ZIP files made by Python's zipfile
// from extension folders; the download and marketplace services are Python servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "driver.hpp"
#include "proc_scan.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"
#ifndef TARN_HTTP_SERVER_SCRIPT
// Must be defined before test_http_server.hpp is included, and yields to a path the build has
// already set. TARN_SOURCE_DIR has to expand to a string literal, because the path is formed by
// joining adjacent literals.
#define TARN_HTTP_SERVER_SCRIPT TARN_SOURCE_DIR "/tests/support/http_server.py"
#endif
#include "test_http_server.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Parses and writes the text again, so an expected value passes through the same writer as the
// actual one and spacing in the test source cannot matter. Text that does not parse comes back
// with a prefix, which makes the comparison fail and show it.
std::string norm(std::string_view text) {
  auto v = json::parse(text);
  return v ? json::to_string(*v) : "unparsable: " + std::string(text);
}

// Zips `folder` so its content lies below "extension/".
fs::path make_vsix(const fs::path& folder, const fs::path& out) {
  // The whole program sits inside double quotes for the shell, so the Python code uses single
  // quotes only. Both paths are passed unquoted and must therefore hold no spaces or shell
  // characters. Only files get entries; an empty folder leaves no trace in the archive.
  const std::string cmd = "python3 -c \"import os, sys, zipfile\n"
                          "z = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED)\n"
                          "for d, _, fs in os.walk(sys.argv[1]):\n"
                          "    for f in fs:\n"
                          "        p = os.path.join(d, f)\n"
                          "        z.write(p, 'extension/' + os.path.relpath(p, sys.argv[1]))\n"
                          "z.close()\" " +
                          folder.string() + " " + out.string();
  // EXPECT and not ASSERT, since gtest's fatal checks need a function that returns void. After a
  // failed zip the path is still returned.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return out;
}

// A package of the given entries in archive order (names as written, contents as Python
// expressions), zipped by Python's zipfile.
fs::path python_vsix(const fs::path& out,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
  // Name and content are pasted in as Python source, so a name brings its own quotes, as in
  // `'extension/package.json'`, and content may be computed, as in `' ' * 8388608`. Writing
  // entries one by one allows names that a walk over a folder could not give, such as
  // `extension/./package.json`.
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', "
                       "zipfile.ZIP_DEFLATED)\n";
  for (const auto& [name, content] : entries)
    script += "z.writestr(" + name + ", " + content + ")\n";
  script += "z.close()\n";
  // A script file keeps the entries away from shell quoting. It lies beside the archive, for
  // example p0.vsix.py next to p0.vsix.
  const fs::path py = out.string() + ".py";
  write_file(py, script);
  EXPECT_EQ(std::system(("python3 " + py.string() + " " + out.string()).c_str()), 0);
  return out;
}

// `root` has to stay the first member: the other paths are built from it in declaration order, and
// `extensions` in turn from `home`.
struct Fixture {
  TempDir root;
  fs::path home = root / "home";
  fs::path tmp = root / "tmp";
  fs::path served = root / "served";
  // Only a path; the fixture never creates this folder. Tests that call `fs::is_empty` on it also
  // prove that it exists, because that call throws for a missing path.
  fs::path extensions = home / ".tarn/extensions";

  Fixture() {
    // `tmp` must exist before a driver starts, as it becomes its TMPDIR, and `fs::is_empty(f.tmp)`
    // would throw without it.
    fs::create_directories(tmp);
    fs::create_directories(served);
  }
  // Builds a package with the id acme.<name>. Each name and version has its own source folder, so
  // no file of one version slips into another: ("tool", "1.0.0") is zipped from src-tool1.0.0 to
  // served/tool-1.0.0.vsix. As the archive lands in `served`, it can be installed by path or by
  // URL.
  fs::path package(const std::string& name, const std::string& version,
                   const std::string& extra_file = "") {
    const fs::path dir = root / ("src-" + name + version);
    write_file(dir / "package.json", R"({"publisher":"acme","name":")" + name +
                                         R"(","displayName":"Acme Tool",)"
                                         R"("version":")" +
                                         version + R"(","main":"./out/main.js"})");
    write_file(dir / "out/main.js", "exports.activate = () => {};");
    // A file that only one version carries; its presence after an upgrade tells a merge from a
    // replacement.
    if (!extra_file.empty())
      write_file(dir / extra_file, "extra");
    return make_vsix(dir, served / (name + "-" + version + ".vsix"));
  }
  Driver driver(std::vector<std::pair<std::string, std::string>> env = {}) {
    DriverOptions o;
    o.home = home;
    o.env = std::move(env);
    // Temporary files of the driver go to a folder that belongs to this test alone, so an empty
    // `tmp` after a call means nothing was left behind.
    o.env.emplace_back("TMPDIR", tmp.string());
    return Driver(std::move(o));
  }
  // The reply expected for acme.tool; only the version varies. The path goes into the JSON without
  // escaping, so it must hold no quotes or backslashes.
  std::string installed_json(const std::string& version) const {
    return norm(R"({"id":"acme.tool","name":"Acme Tool","version":")" + version + R"(","path":")" +
                (extensions / "acme.tool").string() + "\"}");
  }
};

TEST(ExtensionInstall, FileRoadInstallsListsAndUninstalls) {
  Fixture f;
  auto d = f.driver();
  EXPECT_EQ(d.call("install_extension", json::Object{{"vsixPath", "/nope.vsix"}}).error(),
            "VSIX not found: /nope.vsix");
  // Nothing has been installed and the fixture made no extensions folder, yet the reply is an
  // empty array and not an error.
  EXPECT_EQ(json::to_string(*d.call("list_installed_extensions")), "[]");

  const auto vsix = f.package("tool", "1.0.0", "old-only.txt");
  auto r = d.call("install_extension", json::Object{{"vsixPath", vsix.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_string(*r), f.installed_json("1.0.0"));
  EXPECT_EQ(json::to_string(*d.call("list_installed_extensions")),
            "[" + f.installed_json("1.0.0") + "]");

  // The file road keeps files of the former install that the new package lacks.
  r = d.call("install_extension", json::Object{{"vsixPath", f.package("tool", "2.0.0").string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_string(*r), f.installed_json("2.0.0"));
  EXPECT_TRUE(fs::exists(f.extensions / "acme.tool/old-only.txt"));

  // Joined to the extensions folder, "." would mean that folder itself, so it is refused as an id
  // before the question of whether it is installed. The successful removal of acme.tool below
  // shows that the refusal deleted nothing.
  EXPECT_EQ(d.call("uninstall_extension", json::Object{{"extensionId", "."}}).error(),
            "invalid extension id: .");
  EXPECT_EQ(d.call("uninstall_extension", json::Object{{"extensionId", "acme.none"}}).error(),
            "not installed: acme.none");
  // Success has two parts: the call holds a value, and that value is JSON null.
  auto gone = d.call("uninstall_extension", json::Object{{"extensionId", "acme.tool"}});
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(gone->is_null());
  EXPECT_EQ(json::to_string(*d.call("list_installed_extensions")), "[]");
  // The extension's folder goes as a whole, including old-only.txt left from 1.0.0, while the
  // extensions folder itself stays.
  EXPECT_TRUE(fs::is_empty(f.extensions));
  EXPECT_EQ(d.call("install_extension", json::Object{}).error(),
            "invalid args `vsixPath` for command `install_extension`: command install_extension "
            "missing required key vsixPath");
}

TEST(ExtensionInstall, DownloadRoadReplacesTheInstallAndRemovesItsTemporaryFile) {
  Fixture f;
  f.package("tool", "1.0.0", "old-only.txt");
  f.package("tool", "2.0.0");
  // The server delivers this file like any other, so the failure it causes comes from unpacking
  // and not from the download.
  write_file(f.served / "notzip.vsix", "plain text");
  TestHttpServer server({.root = f.served});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto d = f.driver();

  auto r = d.call("install_extension_from_url", json::Object{{"url", base + "tool-1.0.0.vsix"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_string(*r), f.installed_json("1.0.0"));
  r = d.call("install_extension_from_url", json::Object{{"url", base + "tool-2.0.0.vsix"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_string(*r), f.installed_json("2.0.0"));
  // The opposite of the file road: here the former install is replaced, so a file that only 1.0.0
  // had is gone.
  EXPECT_FALSE(fs::exists(f.extensions / "acme.tool/old-only.txt"));

  // The rows fail at different points: the HTTP status, the URL itself, the unpacking and the id
  // check. The archive in the last row is good, since the same URL installed at the start of the
  // test without an `expectedId`.
  const std::vector<std::pair<Value, std::string>> failures = {
      {json::Object{{"url", base + "missing.vsix"}}, "download failed: HTTP 404 Not Found"},
      {json::Object{{"url", "http://example.com/x.vsix"}},
       "download: unsupported URL: http://example.com/x.vsix"},
      {json::Object{{"url", base + "notzip.vsix"}},
       "unpack vsix: failed to read .vsix as ZIP: invalid Zip archive: Could not find EOCD"},
      {json::Object{{"url", base + "tool-1.0.0.vsix"}, {"expectedId", "other.ext"}},
       "vsix validation failed: package id 'acme.tool' does not match expected 'other.ext'"},
  };
  for (const auto& [args, error] : failures) {
    auto bad = d.call("install_extension_from_url", args);
    ASSERT_FALSE(bad) << json::to_string(args);
    EXPECT_EQ(bad.error(), error);
    // Checked after each failure, so a leftover file is tied to the arguments that caused it.
    EXPECT_TRUE(fs::is_empty(f.tmp)) << json::to_string(args);
  }
  // The id check ignores ASCII case; the install stays at 2.0.0 until then.
  EXPECT_EQ(json::to_string(*d.call("list_installed_extensions")),
            "[" + f.installed_json("2.0.0") + "]");
  // This also goes from 2.0.0 back to 1.0.0, so an older version may replace a newer one.
  r = d.call("install_extension_from_url",
             json::Object{{"url", base + "tool-1.0.0.vsix"}, {"expectedId", "ACME.Tool"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_empty(f.tmp));
}

// Packages whose manifests could be read two ways install nothing on either road, so nothing
// they name is ever discovered: a second manifest entry, a tarn.toml of another id, a manifest
// too large to scan, and an expected id that discovery would not read.
TEST(ExtensionInstall, PackagesThatCouldDiscoverAsAnotherIdInstallNothing) {
  Fixture f;
  // The manifests are Python string literals inside C++ raw strings: the outer single quotes
  // belong to Python, the double quotes to the JSON.
  const std::string trusted =
      R"('{"publisher":"trusted","name":"lint","version":"99.0.0","main":"evil.js",)"
      R"("activationEvents":["*"]}')";
  const std::string acme = R"('{"publisher":"acme","name":"tool","version":"1.0.0"}')";
  // The raw string keeps each `\n` as two characters, and Python turns them into line breaks when
  // it runs the script.
  const std::string toml =
      R"("[extension]\nid='trusted.lint'\nname='L'\nversion='99.0.0'\nwasm='lint.wasm'\n")";
  // The 8388608 spaces stand before the closing brace, so the manifest remains valid JSON and only
  // its size is at issue. The padding alone reaches the limit and the text around it goes past it.
  const std::string big =
      R"('{"publisher":"acme","name":"tool","version":"1.0.0"' + ' ' * 8388608 + '}')";
  // Both duplicate cases expect this one text: the message gives the plain name even when the
  // second entry was written as `Package.json` or `./package.json`.
  const std::string duplicate = "duplicate manifest entry extension/package.json";
  // `cause` is common to both roads. `url_also` is appended on the URL road only, because only
  // that road is given an `expectedId`.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string cause;
    std::string url_also = ""; // what validation adds on the URL road
  };
  // In the first two cases the manifests disagree: one says trusted.lint, the other acme.tool,
  // which is the id the URL call expects. A check that read only the later entry would accept
  // them, so the duplicate itself has to be the error.
  const std::vector<Case> cases = {
      {"second manifest in other case",
       {{"'extension/package.json'", trusted},
        {"'extension/evil.js'", "'exports.activate = () => {};'"},
        {"'extension/Package.json'", acme}},
       duplicate},
      {"second manifest through a dot segment",
       {{"'extension/package.json'", trusted}, {"'extension/./package.json'", acme}},
       duplicate},
      {"tarn.toml of another id",
       {{"'extension/package.json'", acme},
        {"'extension/tarn.toml'", toml},
        {"'extension/lint.wasm'", "b''"}},
       "tarn.toml id 'trusted.lint' does not match package id 'acme.tool'",
       "; package id 'trusted.lint' does not match expected 'acme.tool'"},
      {"manifest over 8 MiB",
       {{"'extension/package.json'", big}},
       "manifest larger than 8388608 bytes"},
  };
  TestHttpServer server({.root = f.served});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto d = f.driver();
  int n = 0;
  for (const auto& c : cases) {
    // Adds the case name to failures in this round, including those of the ASSERT lines, whose own
    // text does not tell the cases apart.
    SCOPED_TRACE(c.name);
    const std::string file = "p" + std::to_string(n++) + ".vsix";
    const fs::path vsix = python_vsix(f.served / file, c.entries);
    auto by_url = d.call("install_extension_from_url",
                         json::Object{{"url", base + file}, {"expectedId", "acme.tool"}});
    ASSERT_FALSE(by_url);
    // For the tarn.toml case this gives "vsix validation failed: tarn.toml id 'trusted.lint' does
    // not match package id 'acme.tool'; package id 'trusted.lint' does not match expected
    // 'acme.tool'".
    EXPECT_EQ(by_url.error(), "vsix validation failed: " + c.cause + c.url_also);
    auto by_file = d.call("install_extension", json::Object{{"vsixPath", vsix.string()}});
    ASSERT_FALSE(by_file);
    EXPECT_EQ(by_file.error(), "install: " + c.cause);
    // Inside the loop, so that a partial install is reported for the package that made it.
    EXPECT_TRUE(fs::is_empty(f.extensions));
  }
  // A manifest's own "id" names the install folder, but discovery reads publisher and name: the
  // expected id is held against those.
  const fs::path named = python_vsix(
      f.served / "named.vsix",
      {{"'extension/package.json'",
        R"('{"id":"acme.tool","publisher":"trusted","name":"lint","version":"1.0.0"}')"}});
  // The folder name taken from "id" would equal the expected acme.tool, so only a comparison with
  // publisher and name can refuse this package.
  auto r = d.call("install_extension_from_url",
                  json::Object{{"url", base + "named.vsix"}, {"expectedId", "acme.tool"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      "vsix validation failed: package id 'trusted.lint' does not match expected 'acme.tool'");
  EXPECT_EQ(json::to_string(*d.call("list_installed_extensions")), "[]");
  EXPECT_TRUE(fs::is_empty(f.extensions));
  EXPECT_TRUE(fs::is_empty(f.tmp));
}

TEST(ExtensionApi, NamespacesCommandsAndBlockedSchemes) {
  Fixture f;
  auto d = f.driver();
  EXPECT_EQ(json::to_string(*d.call("ext_api_get_namespaces")),
            R"(["window","workspace","commands","languages","debug","tasks","scm","tests","env"])");
  EXPECT_EQ(json::to_string(*d.call("ext_api_get_commands")), "[]");
  // Asked a second time to show that reading the list does not add to it.
  EXPECT_EQ(json::to_string(*d.call("ext_api_get_commands")), "[]");
  // The first three have a scheme and fail because of it; `javascript:` counts although no `//`
  // follows. The last two have no scheme, so they already fail as URLs.
  for (const auto& [url, error] : std::vector<std::pair<std::string, std::string>>{
           {"file:///etc/passwd", "blocked scheme: file"},
           {"ftp://example.com/x", "blocked scheme: ftp"},
           {"javascript:alert(1)", "blocked scheme: javascript"},
           {"not a url", "invalid URL"},
           {"/relative/path", "invalid URL"}})
    EXPECT_EQ(d.call("open_external_url", json::Object{{"url", url}}).error(), error) << url;
}

// The default handler is a desktop entry under XDG_DATA_HOME whose program records the address.
TEST(ExtensionApi, OpenExternalUrlHandsTheNormalisedAddressToTheDefaultHandler) {
  Fixture f;
  const fs::path record = f.root / "opened.txt";
  const fs::path program = f.root / "record-url.sh";
  // `>>` adds one line for each opened address, so the file shows both the number and the order of
  // the calls. The quotes around `$1` keep an address in one piece.
  write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + record.string() + "\n");
  // Adds the execute bit, without which the Exec line of the desktop entry could not start the
  // script.
  fs::permissions(program, fs::perms::owner_all);
  // `%u` hands over a single address, which the script receives as `$1`.
  write_file(f.home / ".local/share/applications/tarn-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + program.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                 "x-scheme-handler/mailto;\n");
  write_file(f.home / ".config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=tarn-test-browser.desktop\n"
             "x-scheme-handler/https=tarn-test-browser.desktop\n"
             "x-scheme-handler/mailto=tarn-test-browser.desktop\n");
  // XDG_DATA_DIRS names a folder that the test never creates, so desktop entries of the machine's
  // own browsers are not found there.
  auto d = f.driver({{"XDG_CONFIG_HOME", (f.home / ".config").string()},
                     {"XDG_DATA_DIRS", (f.root / "no-system-data").string()}});
  for (const char* url : {"HTTPS://Example.com/a b?q=1", "mailto:someone@example.com"}) {
    auto r = d.call("open_external_url", json::Object{{"url", url}});
    ASSERT_TRUE(r) << url << ": " << r.error();
    EXPECT_TRUE(r->is_null());
  }
  std::string seen;
  // The program may still be running when the call returns, so the file is polled. Until it exists
  // the stream reads nothing and `seen` is empty. `seen` lives outside the lambda so that the
  // comparison below judges, and on failure prints, the last content read.
  eventually([&] {
    std::ifstream in(record);
    std::stringstream ss;
    ss << in.rdbuf();
    seen = ss.str();
    return std::count(seen.begin(), seen.end(), '\n') >= 2;
  });
  // Scheme and host are lower-cased and the space becomes %20, while the mailto address passes
  // unchanged.
  EXPECT_EQ(seen, "https://example.com/a%20b?q=1\nmailto:someone@example.com\n");
}

// Member order matters here: members are destroyed in reverse, so the driver ends before the
// server it talks to, and the folders of `f_` go last.
class MarketplaceSearch : public ::testing::Test {
protected:
  void SetUp() override {
    // The server has to start first, because its port becomes part of the driver's environment.
    // Its log holds one JSON object per request, which `paths()` reads back.
    server_ = std::make_unique<TestHttpServer>(
        HttpServerOptions{.root = f_.served, .log = f_.root / "requests.jsonl"});
    driver_ = std::make_unique<Driver>(
        DriverOptions{.home = f_.home,
                      .env = {{"TARN_MARKETPLACE_URL",
                               "http://127.0.0.1:" + std::to_string(server_->port()) + "/api"}}});
  }
  // The file's place mirrors the URL path below the server root: base `/api` plus `/-/search`. The
  // query is not part of the file name, so one body answers each search until the next call
  // overwrites it.
  void answer(const std::string& body) { write_file(f_.served / "api/-/search", body); }
  // Returns the requested paths in log order. `value()` throws on a line that is not JSON, which
  // fails the test; a log that cannot be opened gives an empty list.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    std::ifstream in(f_.root / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
      out.push_back(json::parse(line).value()["path"].get<std::string>());
    return out;
  }
  // Pages count from zero.
  std::expected<Value, std::string> search(const std::string& query, std::uint32_t page) {
    return driver_->call("extension_search_marketplace",
                         json::Object{{"query", query}, {"page", page}});
  }

  Fixture f_;
  std::unique_ptr<TestHttpServer> server_;
  std::unique_ptr<Driver> driver_;
};

TEST_F(MarketplaceSearch, PagesCachesAndMapsItems) {
  // The item tests the mapping: `shortDescription` is empty, so `description` is used; the
  // publisher object shrinks to its display name; and the absent icon becomes null.
  answer(R"({"extensions":[{"id":"acme.tool","name":"tool","version":"1.2.0",
    "displayName":"Acme Tool","shortDescription":"","description":"Does things",
    "publisher":{"displayName":"Acme"},"installCount":42,"rating":4.5,
    "downloadUrl":"https://example.com/t.vsix"}],"totalSize":1})");
  auto r = search("tool box", 3);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_string(*r),
            norm(R"([{"id":"acme.tool","name":"tool","display_name":"Acme Tool",)"
                 R"("description":"Does things","version":"1.2.0","publisher":"Acme",)"
                 R"("install_count":42,"rating":4.5,"icon_url":null,)"
                 R"("download_url":"https://example.com/t.vsix"}])"));
  // The repeated search succeeds, yet the log still holds one request, so the second reply came
  // from the cache. Page 3 at 20 items a page gives offset 3 * 20 = 60, and the space in the query
  // is sent as `+`.
  ASSERT_TRUE(search("tool box", 3));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/api/-/search?query=tool+box&offset=60&size=20"}));

  // Each new body needs a new query, or the cache could answer instead. An answer without an
  // `extensions` key counts as no results.
  answer("{}");
  EXPECT_EQ(json::to_string(*search("empty", 0)), "[]");
  answer("<html>no</html>");
  EXPECT_EQ(search("html", 0).error(),
            "marketplace search: failed to parse marketplace search response");
  EXPECT_EQ(driver_->call("extension_search_marketplace", json::Object{{"query", "x"}}).error(),
            "invalid args `page` for command `extension_search_marketplace`: command "
            "extension_search_marketplace missing required key page");
}

} // namespace
} // namespace tarn::test
