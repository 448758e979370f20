// Discovery with what the application tells it: the disabled ids come from the configuration
// (a default when it names none), and the resources folder's extensions count as built in.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "host_fixture.hpp"
#include "tarn/extension_host/config.hpp"
#include "tarn/extension_host/discovery.hpp"
#include "tarn/log.hpp"

namespace tarn::extension_host {
namespace {

namespace fs = std::filesystem;
using test::HostFixture;

// Writes a manifest with just the three members that give an extension its id and version. The
// values go into the JSON text unescaped, so callers must pass strings without quotes or
// backslashes.
void package(const fs::path& folder, const std::string& publisher, const std::string& name,
             const std::string& version) {
  tarn::test::write_file(folder / "package.json", R"({"publisher":")" + publisher +
                                                      R"(","name":")" + name + R"(","version":")" +
                                                      version + R"("})");
}

// Keeps the order of the list, so comparing the result also checks the order in which the scan
// returns extensions.
std::vector<std::string> ids(const std::vector<extensions::DiscoveredExtension>& list) {
  std::vector<std::string> out;
  for (const auto& e : list)
    out.push_back(e.id);
  return out;
}

// The folder names a to d play no part in the result: ids are built as publisher.name from the
// manifest. GitHub.copilot is on disk for each case and expected in none, so its absence does not
// depend on the configured ids.
TEST_F(HostFixture, DisabledIdsComeFromTheConfiguration) {
  package(user_extensions() / "a", "p", "one", "1.0.0");
  package(user_extensions() / "b", "p", "two", "1.0.0");
  package(user_extensions() / "c", "ms-python", "vscode-pylance", "1.0.0");
  package(user_extensions() / "d", "GitHub", "copilot", "1.0.0");
  // A configured list replaces the default one instead of adding to it, which is why pylance comes
  // back in the second and third rows. In the third, " p.one ,,x" is split at the commas and
  // trimmed: p.one is dropped, the empty piece has no effect and x matches nothing.
  const struct {
    std::optional<std::string> disabled;
    std::vector<std::string> found;
  } cases[] = {
      {std::nullopt, {"p.one", "p.two"}},                   // the default one
      {"", {"ms-python.vscode-pylance", "p.one", "p.two"}}, // none but the always-disabled
      {" p.one ,,x", {"ms-python.vscode-pylance", "p.two"}},
  };
  for (const auto& c : cases) {
    config.disabled_ids = c.disabled;
    EXPECT_EQ(ids(scan_extensions(config, extension_search_paths(config))), c.found)
        << c.disabled.value_or("(none)");
  }
}

// The versions are chosen so that numeric and text order disagree: 1.10.0 is newer than 1.2.0, yet
// sorts before it as text. The user copy of p.same must therefore win by comparing 10 with 2.
TEST_F(HostFixture, ResourcesExtensionsAreBuiltinAndTheNewestVersionWins) {
  package(root / "resources/extensions/x", "p", "same", "1.2.0");
  package(user_extensions() / "y", "p", "same", "1.10.0");
  package(root / "resources/extensions/z", "p", "core", "0.1.0");
  const auto found = scan_extensions(config, extension_search_paths(config));
  // Must stop the test on a mismatch, since the checks below index the first two elements. Sorted
  // by id, p.core is at 0 and p.same at 1.
  ASSERT_EQ(ids(found), (std::vector<std::string>{"p.core", "p.same"}));
  EXPECT_EQ(found[0].source, "builtin");
  EXPECT_TRUE(found[0].builtin);
  EXPECT_EQ(found[1].version, "1.10.0");
  EXPECT_EQ(found[1].source, "user");
  EXPECT_FALSE(found[1].builtin);
  // A path below neither the resources folder nor the user's extensions folder is external and not
  // built in.
  EXPECT_EQ(classify_extension_location(config, root / "elsewhere"),
            (std::pair<std::string, bool>{"external", false}));
}

// Manifests past 8 MiB are dropped unread, each with one log line naming it.
TEST_F(HostFixture, OversizedManifestsAreSkippedWithALogLine) {
  const fs::path big = user_extensions() / "big";
  const fs::path wide = user_extensions() / "wide";
  // The padding alone is 8388608 bytes, so the 14 bytes around it take the file just over the
  // limit. Spaces keep the text valid JSON, which leaves size as the cause the log line has to
  // name.
  tarn::test::write_file(big / "package.json",
                         R"({"name":"big")" + std::string(8388608, ' ') + "}");
  // The padding is one long TOML comment and the module it names is written below, so neither a
  // syntax error nor a missing file can explain the skip.
  tarn::test::write_file(wide / "tarn.toml",
                         "[extension]\nid='p.wide'\nname='W'\nversion='1'\nwasm='w.wasm'\n" +
                             std::string(8388608, '#'));
  tarn::test::write_file(wide / "w.wasm", "");
  package(user_extensions() / "ok", "p", "ok", "1.0.0");
  std::mutex mutex;
  std::vector<std::string> lines;
  log::set_sink([&](const log::Record& r) {
    std::lock_guard lock(mutex);
    if (r.level == log::Level::warn)
      lines.emplace_back(r.message);
  });
  const auto found = scan_extensions(config, extension_search_paths(config));
  auto direct = read_package_json_extension(config, big);
  // The sink holds references to the local mutex and lines, so it has to be removed before they go
  // out of scope.
  log::set_sink({});
  EXPECT_EQ(ids(found), std::vector<std::string>{"p.ok"});
  EXPECT_FALSE(direct);
  // The scan names the folders below the canonical search folder, the direct read as given.
  const std::string text = "manifest larger than 8388608 bytes: ";
  // The manifest in big is expected twice, once from the scan and once from the direct read; the
  // one in wide only from the scan.
  std::vector<std::string> expected = {text + (fs::canonical(big) / "package.json").string(),
                                       text + (big / "package.json").string(),
                                       text + (fs::canonical(wide) / "tarn.toml").string()};
  // Both sides are sorted because the order of the warnings is not part of what is checked.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

} // namespace
} // namespace tarn::extension_host
