// Extension discovery and the contributions view through the headless driver, on real folders:
// manifests of both kinds, links, unreadable folders, versions in two search folders, the
// disabled-id variable and entries that leave their extension.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "driver.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The folders sit in one temporary tree, so a test never touches the real home. The members
// initialise in declaration order and the paths are built from root, so root has to stay first.
struct Fixture {
  TempDir root;
  fs::path home = root / "home";
  fs::path user = root / "home/.tarn/extensions";
  fs::path resources = root / "resources";
  fs::path builtin = root / "resources/extensions";

  Fixture() {
    fs::create_directories(user);
    fs::create_directories(builtin);
  }
  // Tests that list extensions fill the folders before calling this. TARN_RESOURCE_DIR names the
  // parent of the built-in folder, not the folder itself: discovery looks in its "extensions"
  // subfolder.
  Driver driver(std::vector<std::pair<std::string, std::string>> env = {}) {
    DriverOptions o;
    o.home = home;
    o.env = std::move(env);
    o.env.emplace_back("TARN_RESOURCE_DIR", resources.string());
    return Driver(std::move(o));
  }
};

// Callers pass folders that do not exist yet, so this relies on write_file to create missing
// parents.
void package(const fs::path& dir, const std::string& json) {
  write_file(dir / "package.json", json);
}

// The order of the list is kept, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids(const Value& list) {
  std::vector<std::string> out;
  for (const auto& e : list)
    out.push_back(e["id"].get<std::string>());
  return out;
}

using Ids = std::vector<std::string>;

// The driver hands answers over as parsed values (object keys sorted), so expected texts are
// compared in the same form; member order is checked where the records are written.
std::string norm(std::string_view text) {
  // An expected text with a typo comes back with a prefix instead of dereferencing a failed parse,
  // so the mismatch shows up in the test output.
  auto v = json::parse(text);
  return v ? json::to_string(*v) : "unparsable: " + std::string(text);
}

TEST(ExtensionDiscovery, NameOnlyManifestGivesTheFullRecord) {
  Fixture f;
  package(f.user / "x", R"({"name":"x"})");
  auto d = f.driver();
  auto list = d.call("list_available_extensions");
  ASSERT_TRUE(list) << list.error();
  // The record holds the canonical path. The temporary folder may itself lie behind a link, so the
  // expected text has to resolve it too.
  const std::string path = fs::canonical(f.user).string() + "/x";
  EXPECT_EQ(
      json::to_string(*list),
      norm(R"([{"id":"unknown.x","publisher":"unknown","name":"x","displayName":"x",)"
           R"("version":"0.0.0","path":")" +
           path +
           R"(","kind":"node","main":null,"browser":null,"wasmBinary":null,)"
           R"("source":"user","builtin":false,"activationEvents":[],"contributesKeys":[]}])"));
}

TEST(ExtensionDiscovery, ReadersVersionsLinksAndOrder) {
  Fixture f;
  // A WebAssembly extension: publisher and name split at the first dot.
  write_file(f.user / "lint/tarn.toml", "[extension]\nid='acme.tools.lint'\nname='Lint'\n"
                                        "version='1.0.0'\nwasm='lint.wasm'\n"
                                        "[contributes]\nlanguages=['rust']\n");
  // An empty file is enough: the entry has to exist, but its content plays no part in the listing.
  write_file(f.user / "lint/lint.wasm", "");
  // tarn.toml wins over package.json, even when broken.
  write_file(f.user / "both/tarn.toml", "[extension\n");
  package(f.user / "both", R"({"name":"both","publisher":"p"})");
  // Newest version wins across folders; an equal version keeps the user copy.
  package(f.user / "new", R"({"name":"n","publisher":"p","version":"1.10.0"})");
  package(f.builtin / "old", R"({"name":"n","publisher":"p","version":"1.2.0"})");
  package(f.user / "same", R"({"name":"s","publisher":"p","version":"2.0.0","displayName":"U"})");
  package(f.builtin / "same", R"({"name":"s","publisher":"p","version":"2.0","displayName":"B"})");
  // Byte order: "Z" before "a".
  package(f.user / "z", R"({"name":"z","publisher":"Zed"})");
  package(f.user / "a", R"({"name":"a","publisher":"abc","activationEvents":["*",1],
                             "contributes":{"menus":{},"commands":[]}})");
  // Not extensions: a link to a folder, a file, a staging folder, a manifest without name.
  fs::create_symlink(f.user / "a", f.user / "link");
  write_file(f.user / "file", "x");
  package(f.user / ".tarn-staging~1234", R"({"name":"staged"})");
  package(f.user / "noname", R"({"publisher":"p"})");
  // Entries: "out/extension" is found as out/extension.js; a missing or escaping entry drops it.
  package(f.user / "entry", R"({"name":"entry","publisher":"p","main":"out/extension"})");
  // Only the name with the suffix exists on disk, so p.entry is listed only if the lookup tries
  // ".js" after the plain name.
  write_file(f.user / "entry/out/extension.js", "");
  package(f.user / "missing", R"({"name":"missing","publisher":"p","main":"gone.js"})");
  package(f.user / "climb", R"({"name":"climb","publisher":"p","main":"../a/package.json"})");
  package(f.user / "abs", R"({"name":"abs","publisher":"p","browser":"/etc/hostname"})");
  fs::create_directories(f.user / "out");
  package(f.user / "linked", R"({"name":"linked","publisher":"p","main":"x.js"})");
  // The text "x.js" stays inside the extension, but the link leads into the neighbouring folder
  // "a". Comparing the written path alone would let it through; the link has to be resolved first.
  // The folder must already exist here, which the package call above sees to.
  fs::create_symlink(f.user / "a/package.json", f.user / "linked/x.js");

  auto d = f.driver();
  auto list = d.call("list_available_extensions");
  ASSERT_TRUE(list) << list.error();
  // This also guards the loop below, which checks only the ids it meets: a missing record would
  // pass there unnoticed.
  EXPECT_EQ(ids(*list), (Ids{"Zed.z", "abc.a", "acme.tools.lint", "p.entry", "p.n", "p.s"}));
  for (const auto& e : *list) {
    const auto id = e["id"].get<std::string>();
    if (id == "acme.tools.lint") {
      EXPECT_EQ(e["publisher"], "acme");
      EXPECT_EQ(e["name"], "tools.lint");
      EXPECT_EQ(e["kind"], "wasm");
      // The record repeats the entry as the manifest wrote it, not as a resolved path.
      EXPECT_EQ(e["wasmBinary"], "lint.wasm");
      EXPECT_EQ(json::to_string(e["contributesKeys"]), R"(["languages"])");
    } else if (id == "p.n") {
      // Version parts compare as numbers: 10 is above 2, so 1.10.0 beats 1.2.0, while a comparison
      // as text would pick the built-in copy.
      EXPECT_EQ(e["version"], "1.10.0");
      EXPECT_EQ(e["source"], "user");
    } else if (id == "p.s") {
      // The two copies differ in displayName, which tells which one survived.
      EXPECT_EQ(e["displayName"], "U");
    } else if (id == "abc.a") {
      // The manifest has ["*",1]; the item that is not a string is dropped and the rest of the
      // list is kept.
      EXPECT_EQ(json::to_string(e["activationEvents"]), R"(["*"])");
      // Keys come out sorted although the manifest names menus first, and empty values such as {}
      // and [] still count as contributed.
      EXPECT_EQ(json::to_string(e["contributesKeys"]), R"(["commands","menus"])");
    } else if (id == "p.entry") {
      EXPECT_EQ(e["main"], "out/extension");
    }
  }
}

TEST(ExtensionDiscovery, BuiltinClassificationAndUnreadableManifests) {
  Fixture f;
  package(f.builtin / "b", R"({"name":"b","publisher":"p"})");
  // A manifest that cannot be read (here a folder; permissions do not stop root).
  fs::create_directories(f.user / "unreadable/package.json");
  // The byte 0xFF can never occur in UTF-8, so the file opens but does not decode as text.
  write_file(f.user / "badutf8/package.json", "{\"name\":\"\xFF\"}");
  auto d = f.driver();
  auto list = d.call("list_available_extensions");
  ASSERT_TRUE(list) << list.error();
  // The call still succeeds: a bad manifest costs only its own extension, not the whole listing.
  EXPECT_EQ(ids(*list), Ids{"p.b"});
  for (const auto& e : *list) {
    if (e["id"] == "p.b") {
      EXPECT_EQ(e["source"], "builtin");
      EXPECT_EQ(e["builtin"], true);
    }
  }
}

// A manifest past 8 MiB is not read by either listing; one of exactly 8 MiB still is.
TEST(ExtensionDiscovery, ManifestsOverEightMebibytesAreSkipped) {
  Fixture f;
  constexpr std::size_t kLimit = 8388608;
  // Spaces go in just before the closing brace, so the text stays valid JSON and only its size
  // varies. The "edge" manifest has 31 bytes, so 8388577 spaces bring it to exactly 8388608. The
  // size must not be below the length of the text, or the unsigned subtraction wraps.
  auto padded = [](std::string json, std::size_t size) {
    json.insert(json.size() - 1, size - json.size(), ' ');
    return json;
  };
  package(f.user / "ok", R"({"name":"ok","publisher":"p"})");
  package(f.user / "edge", padded(R"({"name":"edge","publisher":"p"})", kLimit));
  package(f.user / "big", padded(R"({"name":"big","publisher":"p"})", kLimit + 1));
  std::string toml = "[extension]\nid='p.wide'\nname='W'\nversion='1.0.0'\nwasm='w.wasm'\n";
  // The text ends in a newline, so the run of "#" is one long TOML comment and the manifest
  // remains valid. With the binary present as well, size is the only reason left to skip it.
  write_file(f.user / "wide/tarn.toml", toml + std::string(kLimit + 1 - toml.size(), '#'));
  write_file(f.user / "wide/w.wasm", "");
  auto d = f.driver();
  auto available = d.call("list_available_extensions");
  ASSERT_TRUE(available) << available.error();
  EXPECT_EQ(ids(*available), (Ids{"p.edge", "p.ok"}));
  auto installed = d.call("list_installed_extensions");
  ASSERT_TRUE(installed) << installed.error();
  Ids listed = ids(*installed);
  // The order of the installed listing is not part of this check, so it is sorted before
  // comparing.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (Ids{"p.edge", "p.ok"}));
}

TEST(ExtensionDiscovery, DisabledIds) {
  struct Case {
    // Unset and empty differ. Unset applies a default that hides ms-python.vscode-pylance; an
    // empty value replaces that default and brings it back. In " a.b , ,c.d" the spaces are
    // trimmed and the blank item is ignored.
    std::optional<std::string> env;
    Ids listed;
  } cases[] = {
      {std::nullopt, {"a.b", "c.d", "github.copilot"}},
      {"", {"a.b", "c.d", "github.copilot", "ms-python.vscode-pylance"}},
      {" a.b , ,c.d", {"github.copilot", "ms-python.vscode-pylance"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // GitHub.copilot, cursor.tabs and anysphere.cursor-retrieval appear in no expected row, so no
    // value of the variable tried here brings them back. The lower-case github.copilot is listed
    // in each row, so the two spellings count as different ids.
    for (const char* id : {"a.b", "c.d", "ms-python.vscode-pylance", "GitHub.copilot",
                           "github.copilot", "cursor.tabs", "anysphere.cursor-retrieval"}) {
      const std::string s(id);
      const auto dot = s.find('.');
      package(f.user / s, R"({"publisher":")" + s.substr(0, dot) + R"(","name":")" +
                              s.substr(dot + 1) + R"("})");
    }
    std::vector<std::pair<std::string, std::string>> env;
    if (c.env)
      env.emplace_back("TARN_DISABLE_EXTENSION_IDS", *c.env);
    auto d = f.driver(env);
    auto list = d.call("list_available_extensions");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(ids(*list), c.listed) << (c.env ? *c.env : "(unset)");
  }
}

TEST(ExtensionDiscovery, LinkedSearchFolderIsScannedOnce) {
  Fixture f;
  // The built-in folder reached through a link to the user folder: both canonicalise alike.
  fs::remove_all(f.builtin);
  // The link cannot be created while a folder of that name exists, hence the removal first.
  fs::create_symlink(f.user, f.builtin);
  package(f.user / "x", R"({"name":"x","publisher":"p"})");
  auto d = f.driver();
  auto list = d.call("list_available_extensions");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(ids(*list), Ids{"p.x"});
}

// Success and failure become one string, so a table row can expect either; the prefix keeps an
// error from passing for an answer.
std::string answer(Driver& d, const fs::path& dir) {
  auto r =
      d.call("extension_get_contributions", Value(json::Object{{"extensionDir", dir.string()}}));
  return r ? json::to_string(*r) : "err:" + r.error();
}

TEST(ExtensionContributions, Summaries) {
  Fixture f;
  // One driver serves all rows although their folders are written later, because each call names
  // its folder and reads it then.
  auto d = f.driver();
  struct Case {
    // A lone object counts as a list of one: the single command titled "Run" gives count 1. Menus
    // count their items, not the menus, so m1 with two commands gives 2. An untitled configuration
    // block is counted but adds no detail.
    std::string manifest;
    // Kinds come in a fixed order, not the manifest's: the long row starts with snippets but its
    // answer starts with languages. The empty themes list gets no entry there, while views with an
    // empty container is reported with count 0.
    std::string answer;
  } cases[] = {
      {R"({"name":"x"})", "[]"},
      {R"({"contributes":"x"})", "[]"},
      {R"({"contributes":{"terminal":{},"commands":{"command":"c","title":"Run"}}})",
       R"([{"kind":"commands","count":1,"details":["Run"]},{"kind":"terminal","count":0,"details":[]}])"},
      {R"({"contributes":{"commands":[{"command":"a","title":"A"},{"command":"b"}],
           "keybindings":[{"command":"k1"},["k2","ctrl+k"]]}})",
       R"([{"kind":"keybindings","count":2,"details":["k1","k2"]}])"},
      {R"({"contributes":{"commands":[{"command":"a","title":"A","icon":{"dark":"d"}}]}})", "[]"},
      {R"({"contributes":{"menus":{"m1":[{"command":"x"},{"command":"y"}]}}})",
       R"([{"kind":"menus","count":2,"details":["m1"]}])"},
      {R"({"contributes":{"configuration":[{"title":"T","properties":{}},{"properties":{}}]}})",
       R"([{"kind":"configuration","count":2,"details":["T"]}])"},
      {R"({"contributes":{"views":{"c":[]}},"snippets":1})",
       R"([{"kind":"views","count":0,"details":[]}])"},
      {R"({"contributes":{"snippets":[{"path":"./s.json"}],"themes":[],"problemMatchers":{"name":"pm"},
           "debuggers":[{"type":"t","label":"L"}],"taskDefinitions":[["ty"]],
           "grammars":[{"scopeName":"s.x","path":"p"}],"languages":[{"id":"x"}],
           "iconThemes":[{"id":"i","label":"I","path":"p"}]}})",
       R"([{"kind":"languages","count":1,"details":["x"]},{"kind":"grammars","count":1,"details":["s.x"]},)"
       R"({"kind":"iconThemes","count":1,"details":["I"]},{"kind":"snippets","count":1,"details":["./s.json"]},)"
       R"({"kind":"debuggers","count":1,"details":["L"]},{"kind":"taskDefinitions","count":1,"details":["ty"]},)"
       R"({"kind":"problemMatchers","count":1,"details":["pm"]}])"},
      {"\xEF\xBB\xBF{}", "err:parse package.json: expected value at line 1 column 1"},
      {R"({"a":1,})", "err:parse package.json: trailing comma at line 1 column 8"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = f.root / ("ext" + std::to_string(n++));
    package(dir, c.manifest);
    // Error rows are compared as they stand, since they are not JSON and norm would turn them into
    // its "unparsable" text.
    EXPECT_EQ(answer(d, dir), c.answer.starts_with("err:") ? c.answer : norm(c.answer))
        << c.manifest;
  }
  // Both menus listed (in any order) with the item total.
  package(f.root / "menus",
          R"({"contributes":{"menus":{"m1":[{"command":"x"},{"command":"y"}],"m2":[]}}})");
  // The folder is passed with a trailing slash, which must not change the answer.
  auto menus = d.call("extension_get_contributions",
                      Value(json::Object{{"extensionDir", (f.root / "menus").string() + "/"}}));
  ASSERT_TRUE(menus) << menus.error();
  // The total runs over both menus: two items in m1 and none in m2.
  EXPECT_EQ((*menus)[0]["count"], 2);
  auto details = (*menus)[0]["details"].get<std::vector<std::string>>();
  std::sort(details.begin(), details.end());
  EXPECT_EQ(details, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(answer(d, f.root / "nothing"),
            "err:read package.json: No such file or directory (os error 2)");
  // Invalid UTF-8 fails while reading, before the parser runs, so the message starts with "read".
  // The byte order mark in the table is valid UTF-8 and therefore gets as far as a parse error.
  write_file(f.root / "bad/package.json", "{\"a\":\"\xFF\"}");
  EXPECT_EQ(answer(d, f.root / "bad"), "err:read package.json: stream did not contain valid UTF-8");
}

} // namespace
} // namespace tarn::test
