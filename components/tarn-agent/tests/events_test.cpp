// Event delivery with the critic bookkeeping, and the tool result texts.
#include "tarn/agent/events.hpp"
#include "tarn/agent/tool_context.hpp"

#include <gtest/gtest.h>

namespace tarn::agent {
namespace {

// The scores arrive as 1.0, 0.4, 0.9, so the minimum must stay 0.4 after the later, higher one.
// Issues are taken from the failed critique only; "ignored" comes with a pass and is dropped. The
// tool result changes neither field.
TEST(AgentEventSink, KeepsTheLowestScoreAndRejectedIssues) {
  // The callback holds a reference to this vector, so it is declared before the sink.
  std::vector<std::pair<std::string, std::string>> sent;
  AgentEventSink sink([&](std::string_view name, const std::string& payload) {
    sent.emplace_back(std::string(name), payload);
  });
  emit_agent_event(sink, CritiqueEvent{true, 1.0, {}});
  EXPECT_EQ(sink.lowest_score, 1.0);
  emit_agent_event(sink, CritiqueEvent{false, 0.4, {"a", "b"}});
  emit_agent_event(sink, CritiqueEvent{true, 0.9, {"ignored"}});
  emit_agent_event(sink, ToolResultEvent{"c1", "error: boom"});
  EXPECT_EQ(sink.lowest_score, 0.4);
  EXPECT_EQ(sink.rejected_issues, (std::vector<std::string>{"a", "b"}));
  // The bookkeeping filters nothing: all four events reach the callback, including the passing
  // critiques.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].first, "tarn://agent");
  EXPECT_EQ(sent[1].second, R"({"type":"critique","pass":false,"score":0.4,"issues":["a","b"]})");
  EXPECT_EQ(sent[3].second, R"({"type":"tool_result","id":"c1","result":"error: boom"})");

  // Workflow events take a plain callback instead of a sink and go out under their own event name.
  std::vector<std::string> wf;
  emit_workflow_event(
      [&](std::string_view name, const std::string& payload) {
        wf.push_back(std::string(name) + " " + payload);
      },
      NodeStartedEvent{"build", "Build"});
  EXPECT_EQ(wf,
            (std::vector<std::string>{
                R"(tarn://workflow {"type":"node_started","node_id":"build","label":"Build"})"}));
}

// Each text function turns a finished outcome into a message or passes its error on. A delete also
// has to drop the path from both sets in the context, but only if it succeeded.
TEST(ToolTexts, SuccessTextsAndForgettingDeletedFiles) {
  ToolContext ctx("/definitely/not/a/dir");
  EXPECT_EQ(ctx.root, std::filesystem::path("/definitely/not/a/dir"));
  const ToolOutcome ok;
  const ToolOutcome failed = std::unexpected(std::string("disk full"));
  EXPECT_EQ(*format_write_text(ok, "/w/a.txt"), "đã ghi /w/a.txt");
  EXPECT_EQ(*format_patch_text(ok, "/w/a.txt", 3), "đã vá /w/a.txt (3 hunk)");
  EXPECT_EQ(*format_rename_text(ok, "/w/a", "/w/b"), "đã đổi /w/a → /w/b");
  EXPECT_EQ(format_write_text(failed, "/w/a.txt").error(), "disk full");
  ctx.read_files = {"/w/a.txt", "/w/b.txt"};
  ctx.overwrite_confirmed = {"/w/a.txt"};
  // After a failed delete the file is still considered read, so both entries must survive.
  EXPECT_EQ(format_delete_text(failed, ctx, "/w/a.txt").error(), "disk full");
  EXPECT_EQ(ctx.read_files.size(), 2u);
  EXPECT_EQ(*format_delete_text(ok, ctx, "/w/a.txt"), "đã xoá /w/a.txt");
  EXPECT_EQ(ctx.read_files, (std::set<std::filesystem::path>{"/w/b.txt"}));
  EXPECT_TRUE(ctx.overwrite_confirmed.empty());
  // An unknown tool name comes back as an error value, even with a root directory that does not
  // exist.
  EXPECT_EQ(execute_agent_tool("nope", "{}", ctx).error(), "unknown tool: nope");
}

} // namespace
} // namespace tarn::agent
