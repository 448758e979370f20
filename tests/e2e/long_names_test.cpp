// Every name the system accepts (up to 255 bytes) is written by every whole-file writer of the
// core, through the headless driver: write_file, write_file_bytes, zip_create, replace apply,
// workflow_save and the agent's apply_edit. Nothing but the targets is left in their folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "driver.hpp"
#include "fake_gateway.hpp"
#include "scratch.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Object;
using json::Value;

// Names of 28 lengths, from 228 up to the 255 bytes Linux file systems commonly allow, are pushed
// through the writing commands, and the results are read back from disk. The first test calls the
// file, archive and replace commands directly; the second saves workflows under long ids and then
// runs one workflow whose nodes edit files with long names. Both finish by counting folder
// entries, which shows a leftover temporary file as one too many. The counts hold only while
// nothing else is put in those folders.
constexpr std::size_t kShortest = 228;
constexpr std::size_t kLongest = 255;

// The suffix takes four of the bytes, so 228 gives 224 fill characters plus ".txt". A length below
// 4 would wrap around in the unsigned subtraction.
std::string name_of(std::size_t length, char fill) {
  return std::string(length - 4, fill) + ".txt";
}

// A command with nothing to return gives "null" here, and a failure shows its message in the
// failed comparison.
std::string answer(const std::expected<Value, std::string>& r) {
  return r ? r->dump() : "err:" + r.error();
}

TEST(LongNames, FileArchiveAndReplaceWriters) {
  TempDir t;
  const fs::path ws = fs::canonical(t.path());
  fs::create_directories(ws / "text");
  fs::create_directories(ws / "bytes");
  fs::create_directories(ws / "zips");
  fs::create_directories(ws / "replace");
  // The archive's source lies outside the four folders that are counted at the end.
  write_file(ws / "src/a.txt", "packed");
  Driver d;
  for (std::size_t n = kShortest; n <= kLongest; ++n) {
    // Adds the current length to failure messages, since the long names themselves are hard to
    // tell apart.
    SCOPED_TRACE(n);
    const std::string name = name_of(n, 'n');
    ASSERT_EQ(answer(d.call("write_file", Object{{"path", (ws / "text" / name).string()},
                                                 {"content", "text " + std::to_string(n)}})),
              "null");
    EXPECT_EQ(read_file(ws / "text" / name), "text " + std::to_string(n));
    ASSERT_EQ(answer(d.call("write_file_bytes", Object{{"path", (ws / "bytes" / name).string()},
                                                       {"content", Value::array({0, 255, 10})}})),
              "null");
    // The explicit length of 3 is needed because the first byte is NUL, which would otherwise end
    // the literal and leave an empty string.
    EXPECT_EQ(read_file(ws / "bytes" / name), std::string("\0\xff\n", 3));
    ASSERT_EQ(answer(d.call("zip_create", Object{{"sourceDir", (ws / "src").string()},
                                                 {"zipPath", (ws / "zips" / name).string()}})),
              "null");
    // Zip data begins with "PK"; the packed content itself is not compared.
    EXPECT_EQ(read_file(ws / "zips" / name).substr(0, 2), "PK");
    // These files are written by the test, not by the core, so that the single replace call after
    // the loop finds one match in each of them.
    write_file(ws / "replace" / name, "a needle here\n");
  }
  auto replaced = d.call(
      "search_workspace_replace_apply",
      Object{{"root", (ws / "replace").string()}, {"query", "needle"}, {"replacement", "pin"}});
  ASSERT_TRUE(replaced) << replaced.error();
  // The range includes both ends: 255 - 228 + 1 = 28 files.
  EXPECT_EQ((*replaced)["files_modified"], kLongest - kShortest + 1);
  EXPECT_EQ((*replaced)["errors"], Value::array());
  for (std::size_t n = kShortest; n <= kLongest; ++n)
    EXPECT_EQ(read_file(ws / "replace" / name_of(n, 'n')), "a pin here\n") << n;
  // The loops above read files by their exact names, so a count of 28 leaves no room for a stray
  // entry.
  for (const char* dir : {"text", "bytes", "zips", "replace"})
    EXPECT_EQ(names_in(ws / dir).size(), kLongest - kShortest + 1) << dir;
}

TEST(LongNames, WorkflowsAndTheAgentsEdits) {
  TempDir t;
  const fs::path ws = fs::canonical(t.path());
  FakeGateway gw;
  Driver d;
  // A workflow is stored as "<id>.json": ids of 223 to 250 characters.
  for (std::size_t n = kShortest; n <= kLongest; ++n) {
    // The ".json" suffix adds five characters, so the stored file name is n long again: 223 + 5 =
    // 228 and 250 + 5 = 255.
    const std::string id(n - 5, 'w');
    const Value node{{"id", "n"}, {"kind", "tool"}, {"config", Object{{"name", "list_dir"}}}};
    const Value wf{{"id", id}, {"name", "W"}, {"nodes", Value::array({node})}};
    ASSERT_EQ(answer(d.call("workflow_save", Object{{"workflow", wf}})), "null") << n;
    auto back = d.call("workflow_get", Object{{"id", id}});
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)["id"], id);
  }
  // Counted before the "edits" workflow is saved below, which would add one more file to this
  // folder.
  EXPECT_EQ(names_in(d.data_home() / "dev.orvane.tarn" / "workflows").size(),
            kLongest - kShortest + 1);

  // The agent's apply_edit, as tool nodes of one run.
  Value nodes = Value::array();
  // One node per length, with the length in its id to keep the ids distinct. The paths are bare
  // names, expected to land in the workspaceRoot given to the run.
  for (std::size_t n = kShortest; n <= kLongest; ++n)
    nodes.push_back(Object{
        {"id", "n" + std::to_string(n)},
        {"kind", "tool"},
        {"config", Object{{"name", "apply_edit"},
                          {"arguments", Object{{"path", name_of(n, 'e')}, {"content", "edit"}}}}}});
  ASSERT_EQ(answer(d.call(
                "workflow_save",
                Object{{"workflow", Object{{"id", "edits"}, {"name", "E"}, {"nodes", nodes}}}})),
            "null");
  auto run = d.call("workflow_run", Object{{"args", Object{{"gatewayUrl", gw.url()},
                                                           {"accessKey", "key"},
                                                           {"userToken", "tok"},
                                                           {"deviceId", "dev"},
                                                           {"model", "m1"},
                                                           {"workspaceRoot", ws.string()},
                                                           {"workflowId", "edits"}}}});
  ASSERT_TRUE(run) << run.error();
  // This loop would pass on an empty result list; reading the files back below is what proves that
  // the edits took place.
  for (const auto& node : (*run)["node_results"])
    EXPECT_EQ(node["success"], true) << node.dump();
  for (std::size_t n = kShortest; n <= kLongest; ++n)
    EXPECT_EQ(read_file(ws / name_of(n, 'e')), "edit") << n;
  // The test puts nothing of its own in this folder, and the workflows live under the driver's
  // data home, so the 28 edited files must be its only entries.
  EXPECT_EQ(names_in(ws).size(), kLongest - kShortest + 1);
}

} // namespace
} // namespace tarn::test
