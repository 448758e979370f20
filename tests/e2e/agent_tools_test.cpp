// The agent's tools end to end: workflow_run tool nodes through the headless driver against the
// loopback gateway. A node's output is the tool's answer, or "error: " + its failure.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "driver.hpp"
#include "fake_gateway.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

const std::string kCut = "\n…(đã cắt bớt)";

// root_ is computed from ws_, so ws_ has to be declared first. The tests address files through
// root_ because the tools print resolved paths.
class AgentToolsTest : public ::testing::Test {
protected:
  AgentToolsTest() : root_(fs::canonical(ws_.path())) {}

  // The arguments are already JSON values here, so tests build them as objects and nothing has to
  // be parsed.
  struct Node {
    std::string tool;
    json::Value arguments;
  };
  // The two fields are separate because they can disagree with what a reader expects: a command
  // that exits with 1 still gives success, since the tool itself did its work.
  struct Output {
    std::string text;
    bool success;
  };

  // Runs the tool nodes in order in one workflow run (one tool context).
  std::vector<Output> run(const std::vector<Node>& nodes) {
    json::Array list;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      list.push_back(json::Object{
          {"id", "n" + std::to_string(i)},
          {"kind", "tool"},
          {"config", json::Object{{"name", nodes[i].tool}, {"arguments", nodes[i].arguments}}}});
    return run_workflow(json::Object{{"id", "tools"}, {"name", "Tools"}, {"nodes", list}});
  }
  // Takes a whole workflow, so a test can also run prompt nodes. The object must carry an id,
  // which is read back for workflowId.
  std::vector<Output> run_workflow(const json::Value& wf) {
    auto saved = d_.call("workflow_save", json::Object{{"workflow", wf}});
    EXPECT_TRUE(saved) << saved.error();
    json::Value args = json::Object{{"gatewayUrl", gw_.url()}, {"accessKey", "key"},
                                    {"userToken", "tok"},      {"deviceId", "dev"},
                                    {"model", "m1"},           {"workspaceRoot", root_.string()},
                                    {"workflowId", wf["id"]}};
    auto r = d_.call("workflow_run", json::Object{{"args", args}});
    EXPECT_TRUE(r) << r.error();
    std::vector<Output> out;
    // If the run fails, the list stays empty, so the tests assert its size before they index into
    // it.
    if (r)
      for (const auto& n : (*r)["node_results"])
        out.push_back({n["output"].get<std::string>(), n["success"].get<bool>()});
    return out;
  }
  // The path is quoted as the caller gave it, for example "../x" or the name of a link, while the
  // workspace is shown resolved.
  std::string jail(const std::string& given) {
    return "error: JAIL: " + given + " nằm ngoài workspace " + root_.string() +
           " — tool chỉ được chạm file trong workspace.";
  }

  FakeGateway gw_;
  TempDir ws_;
  fs::path root_;
  Driver d_;
};

TEST_F(AgentToolsTest, ListDirAndReadFile) {
  write_file(root_ / "a.txt", "hello");
  fs::create_directories(root_ / "many");
  for (int i = 0; i < 501; ++i)
    write_file(root_ / "many" / ("f" + std::to_string(i)), "");
  write_file(root_ / "big.txt", std::string(30'000, 'q'));
  // The link itself lies in the workspace but its target does not, so it may be listed while
  // reading through it must be refused.
  fs::create_symlink("/etc/hostname", root_ / "host");

  auto out = run({{"list_dir", json::Object()},
                  {"list_dir", json::Object{{"path", "many"}}},
                  {"read_file", json::Object{{"path", "../x"}}},
                  {"read_file", json::Object{{"path", "host"}}},
                  {"read_file", json::Object{{"path", "big.txt"}}}});
  ASSERT_EQ(out.size(), 5u);
  std::vector<std::string> root_lines;
  for (std::size_t s = 0, nl; (nl = out[0].text.find('\n', s)) != std::string::npos; s = nl + 1)
    root_lines.push_back(out[0].text.substr(s, nl - s));
  // Directory order is not fixed, so the lines are sorted before they are compared. Folders carry
  // a trailing slash, the link does not.
  std::sort(root_lines.begin(), root_lines.end());
  EXPECT_EQ(root_lines, (std::vector<std::string>{"a.txt", "big.txt", "host", "many/"}));
  EXPECT_TRUE(out[0].success);
  const std::string& many = out[1].text;
  // 501 files give 501 lines, but the last of them is the notice: 500 entries are listed and the
  // remaining one is cut.
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 501);
  EXPECT_TRUE(many.ends_with("… (cắt bớt — thư mục quá lớn, dùng find_files/glob để lọc)\n"));
  EXPECT_EQ(out[2].text, jail("../x"));
  EXPECT_FALSE(out[2].success);
  EXPECT_EQ(out[3].text, jail("host"));
  EXPECT_EQ(out[4].text, std::string(24'000, 'q') + kCut);
}

TEST_F(AgentToolsTest, ApplyEditRefusesOnceThenWrites) {
  write_file(root_ / "old.txt", "old");
  write_file(root_ / "big.txt", std::string(30'000, 'q'));
  const json::Value edit = json::Object{{"path", "old.txt"}, {"content", "new"}};
  const json::Value big_edit = json::Object{{"path", "big.txt"}, {"content", "small"}};
  const std::string path = (root_ / "old.txt").string();
  const std::string refusal =
      "NEED_READ_FIRST: \"" + path +
      "\" ĐANG tồn tại mà bạn chưa đọc trong phiên này — apply_edit GHI ĐÈ TOÀN BỘ file. Gọi "
      "read_file trước rồi gửi lại nội dung đầy đủ (giữ phần không đổi). Chắc chắn muốn ghi đè "
      "toàn bộ: gọi lại apply_edit với đúng path này.";
  const std::string edit_type =
      "apply_edit KHÔNG có tham số edit_type — ghi/tạo file: {path, content}; xoá file: "
      "delete_file{path}; đổi tên: rename_file{path, new_path}. Gọi lại đúng schema.";

  // The first attempt must leave the file untouched, which is read back before the second run can
  // change it.
  auto first = run({{"apply_edit", edit}});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text, refusal);
  EXPECT_EQ(read_file(root_ / "old.txt"), "old");

  // The same edit is refused again here, so what was refused earlier is remembered within one run
  // and not across runs. Its repeat in this run then writes the file.
  auto out = run({{"apply_edit", edit},
                  {"apply_edit", edit},
                  {"apply_edit", json::Object{{"path", "x.txt"}, {"edit_type", "create"}}},
                  {"read_file", json::Object{{"path", "big.txt"}}},
                  {"apply_edit", big_edit},
                  {"apply_edit", big_edit}});
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].text, refusal);
  EXPECT_EQ(out[1].text, "đã ghi " + path);
  EXPECT_EQ(read_file(root_ / "old.txt"), "new");
  // The unknown edit_type is answered with the right schema, and nothing is created.
  EXPECT_EQ(out[2].text, edit_type);
  EXPECT_EQ(edit_type.size(), 177u);
  EXPECT_FALSE(fs::exists(root_ / "x.txt"));
  // big.txt was read just before, but its 30000 bytes were cut at 24000. A partial read does not
  // count as read, so the overwrite is refused once even so, and the repeat goes through.
  EXPECT_TRUE(out[4].text.starts_with("NEED_READ_FIRST: \"" + (root_ / "big.txt").string()));
  EXPECT_EQ(out[5].text, "đã ghi " + (root_ / "big.txt").string());
  EXPECT_EQ(read_file(root_ / "big.txt"), "small");
}

TEST_F(AgentToolsTest, ApplyPatch) {
  write_file(root_ / "crlf.txt", "alpha\r\nbeta\r\ngamma\r\n");
  auto out = run({{"apply_patch", json::Object{{"path", "crlf.txt"},
                                               {"patch", "--- a/crlf.txt\n+++ b/crlf.txt\n@@ -30,2 "
                                                         "+30,3 @@\n beta\n+inserted\n gamma\n"}}},
                  {"apply_patch",
                   json::Object{{"path", "crlf.txt"}, {"patch", "Please rename beta to delta."}}}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "đã vá " + (root_ / "crlf.txt").string() + " (1 hunk)");
  EXPECT_TRUE(out[0].success);
  // The patch uses bare newlines while the file uses CRLF. The context still matches, and the
  // inserted line takes on the file's own line ending.
  EXPECT_EQ(read_file(root_ / "crlf.txt"), "alpha\r\nbeta\r\ninserted\r\ngamma\r\n");
  // Prose without a hunk header is an error and must not pass as a patch that changed nothing.
  EXPECT_EQ(out[1].text, "error: không thấy @@ hunk nào — patch phải là unified diff (@@ -l,c "
                         "+l,c @@ với dòng space/+/-)");
  EXPECT_FALSE(out[1].success);
}

TEST_F(AgentToolsTest, RunCommandAndGitStatus) {
  auto out = run(
      {{"run_command", json::Object{{"command", "sh"},
                                    {"args", json::Array{"-c", "printf A; printf B >&2; exit 1"}}}},
       {"run_command",
        json::Object{{"command", "touch"}, {"args", json::Array{"ran"}}, {"cwd", ".."}}},
       {"git_status", json::Object()}});
  ASSERT_EQ(out.size(), 3u);
  // Standard output comes first, then the stderr section, then the exit code. A non-zero exit is
  // reported in the text while the node still succeeds.
  EXPECT_EQ(out[0].text, "A\n[stderr]\nB\n[exit 1]");
  EXPECT_TRUE(out[0].success);
  // The working directory goes through the same jail as file paths, and the command is not
  // started: no file appears in the parent directory.
  EXPECT_EQ(out[1].text, jail(".."));
  EXPECT_FALSE(fs::exists(root_.parent_path() / "ran"));
  // With no standard output the text starts with the newline before the section mark. Git's
  // message ends in its own newline, which gives the blank line before the exit code.
  EXPECT_EQ(out[2].text, "\n[stderr]\nfatal: not a git repository (or any of the parent "
                         "directories): .git\n\n[exit 128]");
  EXPECT_TRUE(out[2].success);
}

// A dangling link inside the workspace that points outside is refused by the jail (nothing is
// created outside); one pointing inside creates its target; a FIFO is refused at once.
TEST_F(AgentToolsTest, DanglingLinksAndFifos) {
  TempDir outside;
  fs::create_symlink(outside.path() / "created.txt", root_ / "dangle");
  fs::create_symlink(root_ / "made.txt", root_ / "dangle_in");
  // Opening a FIFO for reading blocks until a writer appears, and none does here, so without a
  // check of the file type the read would hang.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  auto out = run({{"apply_edit", json::Object{{"path", "dangle"}, {"content", "pwned"}}},
                  {"apply_edit", json::Object{{"path", "dangle_in"}, {"content", "made"}}},
                  {"read_file", json::Object{{"path", "fifo"}}}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, jail("dangle"));
  EXPECT_FALSE(out[0].success);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // The answer names the link that was given, while the content lands in its target, which did not
  // exist before.
  EXPECT_EQ(out[1].text, "đã ghi " + (root_ / "dangle_in").string());
  EXPECT_EQ(read_file(root_ / "made.txt"), "made");
  EXPECT_EQ(out[2].text, "error: not a regular file");
}

// The model asks for a tool in a prompt node; its answer goes back as the tool message.
TEST_F(AgentToolsTest, PromptNodeToolCallReachesTheModel) {
  write_file(root_ / "notes.md", "remember the milk");
  gw_.enqueue("/ai/complete", {.body = R"({"content":"","toolCalls":[{"id":"c1","name":)"
                                       R"("read_file","arguments":"{\"path\":\"notes.md\"}"}]})"});
  gw_.enqueue("/ai/complete", {.body = R"({"content":"milk"})"});
  // This workflow has one prompt node and no tool node, so the tool call comes from the model's
  // first queued reply, and the node's output is the model's second answer.
  auto out = run_workflow(*json::parse(
      R"({"id":"ask","name":"Ask","nodes":[{"id":"p","kind":"prompt","config":{"text":"what?"}}]})"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "milk");
  auto reqs = gw_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first request asks the question; the second must carry the file's content back to the
  // model, so it is looked up in the raw body.
  EXPECT_NE(reqs[1].body.find(R"("content":"remember the milk")"), std::string::npos)
      << reqs[1].body;
}

} // namespace
} // namespace tarn::test
