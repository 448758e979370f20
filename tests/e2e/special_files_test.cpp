// FIFOs and devices through the headless driver: reading one would wait for a writer for ever or
// never end, so each command that reads a file answers with an error at once, each walk passes
// them by, and the core serves the next request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver.hpp"
#include "git_support.hpp"
#include "tarn/json/value.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

TEST(SpecialFiles, ConfigurationReadsRefuseFifosAndDevices) {
  TempDir dir;
  fs::create_directories(dir.path() / "fifo/.vscode");
  fs::create_directories(dir.path() / "zero/.vscode");
  // Stops the test if the FIFO was not made, because a missing file could also make the read fail
  // and hide what is being checked.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo/.vscode/tasks.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero/.vscode/tasks.json");
  ASSERT_EQ(::mkfifo((dir.path() / "settings.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero.json");

  struct Case {
    std::string cmd;
    json::Object args;
    std::string answer;
  };
  // Builds the expected text from the workspace name, so "fifo" gives a path ending in
  // fifo/.vscode/tasks.json.
  const auto tasks_at = [&](const char* ws) {
    return "failed to read tasks.json at " + (dir.path() / ws / ".vscode/tasks.json").string();
  };
  const Case cases[] = {
      {"tasks_parse_config", {{"workspace", (dir.path() / "fifo").string()}}, tasks_at("fifo")},
      {"tasks_parse_config", {{"workspace", (dir.path() / "zero").string()}}, tasks_at("zero")},
  };
  // One driver serves all the calls, so a request that hung would hold up the ones after it.
  Driver d;
  for (const auto& c : cases) {
    auto got = d.call(c.cmd, c.args);
    // error() may be read only when the reply holds no value, so an unexpected success must end
    // the test here.
    ASSERT_FALSE(got) << c.cmd;
    EXPECT_EQ(got.error(), c.answer) << c.cmd;
  }
  // Unlike the tasks answer, this one names the scope and not the path, so both files expect the
  // same text.
  for (const char* name : {"settings.json", "zero.json"}) {
    auto got = d.call("settings_load",
                      json::Object{{"path", (dir.path() / name).string()}, {"scope", "user"}});
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), "failed to read user settings file") << name;
  }
  // Needs no file, so an answer here shows that the core outlived the refusals above.
  EXPECT_TRUE(d.call("uuid_v4"));
}

// Every command that reads a file's content, given a FIFO without a writer and a link to
// /dev/zero.
TEST(SpecialFiles, ReadersRefuseFifosAndDevices) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  // The common ending of the answers in the table; what differs from command to command is the
  // text in front of it. settings_load is the exception and leaves the cause out.
  const std::string cause = "not a regular file";
  Driver d;
  for (const char* name : {"fifo", "zero"}) {
    const std::string p = (dir / name).string();
    // The table is built anew for each name because the arguments and several answers contain the
    // path. files_equal gets the same path twice and must still try to open it, reporting the
    // first file; zip_create gets it as the source folder.
    const struct {
      std::string cmd;
      json::Object args;
      std::string answer;
    } cases[] = {
        {"read_file", {{"path", p}}, p + ": I/O error at " + p + ": " + cause},
        {"read_file_bytes", {{"path", p}}, p + ": I/O error at " + p + ": " + cause},
        {"md5_file", {{"path", p}}, "Failed to open file: " + cause},
        {"sha256_file", {{"path", p}}, "Failed to open file: " + cause},
        {"file_hashes", {{"path", p}}, "Failed to open file: " + cause},
        {"file_hash", {{"path", p}}, "Failed to read file: " + cause},
        {"file_summary", {{"path", p}}, "Failed to read file: " + cause},
        {"count_lines", {{"path", p}}, "Failed to open file: " + cause},
        {"files_equal", {{"path1", p}, {"path2", p}}, "Failed to open file 1: " + cause},
        {"is_binary_file", {{"path", p}}, "I/O error at " + p + ": " + cause},
        {"zip_list", {{"path", p}}, "Failed to open zip: " + cause},
        {"zip_extract_file", {{"zipPath", p}, {"entryName", "a"}}, "Failed to open zip: " + cause},
        {"zip_create",
         {{"sourceDir", p}, {"zipPath", (dir / "out.zip").string()}},
         "Failed to create zip: " + cause},
        {"settings_load", {{"path", p}, {"scope", "user"}}, "failed to read user settings file"},
    };
    // The message carries both the command and the kind of file, as the two loops share this
    // expectation.
    for (const auto& c : cases)
      EXPECT_EQ(gitfx::error_of(d.call(c.cmd, c.args)), c.answer) << c.cmd << " " << name;
  }
  fs::create_directories(dir / "ext");
  // Here the command is given a folder and finds the FIFO itself, under the fixed name
  // package.json.
  ASSERT_EQ(::mkfifo((dir / "ext/package.json").c_str(), 0600), 0);
  EXPECT_EQ(gitfx::error_of(d.call("extension_get_contributions",
                                   json::Object{{"extensionDir", (dir / "ext").string()}})),
            "read package.json: " + cause);
  EXPECT_TRUE(d.call("uuid_v4"));
  // The refused zip_create calls above must not leave a started archive behind.
  EXPECT_FALSE(fs::exists(dir / "out.zip"));
  // Files under /proc report size 0 and still read.
  auto status = d.call("read_file", json::Object{{"path", "/proc/self/status"}});
  ASSERT_TRUE(status) << status.error();
  // Name: is a field of the Linux status file, so finding it proves that content was read despite
  // the reported size of 0.
  EXPECT_NE(status->get<std::string>().find("Name:"), std::string::npos);
}

// Walks pass FIFOs and devices by, an ignore file that is a FIFO included, and still find the
// regular file beside them.
TEST(SpecialFiles, WalksPassThemBy) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub");
  // The one regular file with the one match. The counts expected below (one file modified, one
  // replacement, one file ingested) rest on it, so adding files to the tree changes them.
  write_file(tree / "sub/a.txt", "needle\n");
  ASSERT_EQ(::mkfifo((tree / "sub/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((tree / ".gitignore").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tree / "zero");
  const std::string root = tree.string();
  Driver d;
  using gitfx::text_of;
  // The searches are checked for containing this full path, which leaves the rest of each reply's
  // layout free.
  const std::string hit = root + "/sub/a.txt";
  EXPECT_NE(text_of(d.call("search_workspace", json::Object{{"root", root}, {"query", "needle"}}))
                .find(hit),
            std::string::npos);
  EXPECT_NE(
      text_of(d.call("search_workspace_grouped", json::Object{{"root", root}, {"query", "needle"}}))
          .find(hit),
      std::string::npos);
  EXPECT_NE(
      text_of(d.call("search_text", json::Object{{"root", root}, {"query", "needle"}})).find(hit),
      std::string::npos);
  EXPECT_NE(
      text_of(d.call("search_files", json::Object{{"root", root}, {"pattern", "a.txt"}})).find(hit),
      std::string::npos);
  // Has to follow the four searches, since it rewrites the needle they look for. An empty errors
  // list shows that the special files were not tried and reported as failures.
  EXPECT_EQ(
      text_of(d.call("search_workspace_replace_apply",
                     json::Object{{"root", root}, {"query", "needle"}, {"replacement", "pin"}})),
      R"({"errors":[],"files_modified":1,"replacements_made":1})");
  EXPECT_EQ(read_file(tree / "sub/a.txt"), "pin\n");

  // The archive lies beside the tree and not in it, so it cannot become part of what is being
  // packed.
  const std::string zip = (dir / "tree.zip").string();
  ASSERT_TRUE(d.call("zip_create", json::Object{{"sourceDir", root}, {"zipPath", zip}}));
  std::vector<std::string> names;
  auto listed = d.call("zip_list", json::Object{{"path", zip}});
  ASSERT_TRUE(listed) << listed.error();
  for (const auto& e : *listed)
    names.push_back(e["name"].get<std::string>());
  // The folder has an entry of its own ahead of its file. The two FIFOs, .gitignore among them,
  // and the link to /dev/zero have none.
  EXPECT_EQ(names, (std::vector<std::string>{"sub/", "sub/a.txt"}));

  // Setting up a recursive watch also covers the FIFOs; what is checked is that the call succeeds
  // and does not hang.
  auto watch = d.call("watch_start", json::Object{{"paths", json::Array{root}},
                                                  {"options", json::Object{{"recursive", true}}}});
  EXPECT_TRUE(watch) << watch.error();
  // The special files are not even counted as skipped: one file gives one chunk and skipped stays
  // 0.
  EXPECT_EQ(text_of(d.call("sag_ingest_project",
                           json::Object{{"args", json::Object{{"workspaceRoot", root}}}})),
            R"({"available":true,"chunks":1,"files":1,"skipped":0})");
  EXPECT_TRUE(d.call("uuid_v4"));
}

} // namespace
} // namespace tarn::test
