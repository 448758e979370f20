// Wire records: event payloads and the strict readers of the gateway's answers.
#include "tarn/agent/records.hpp"

#include <gtest/gtest.h>

#include "tarn/json/read.hpp"

namespace tarn::agent {
namespace {

// Pins the wire form of the agent's records: the writers must produce exact JSON texts, member
// order included, and the readers must return a record or fail with a known message. The larger
// tests are tables of input and expected text, so a new case is one more row. Errors from the text
// readers carry a bare cause, to which message() adds line and column. read_agent_messages works
// on an already parsed value, so its errors have no position.
TEST(AgentEvents, WriteEveryVariantWithMembersInOrder) {
  struct Case {
    AgentEvent event;
    std::string json;
  };
  // The tool arguments are a string, hence the escaped JSON inside args. A whole score is written
  // with its fraction, 85.0, and NaN becomes null because JSON has no number for it.
  const Case cases[] = {
      {TokenEvent{"hi"}, R"({"type":"token","token":"hi"})"},
      {ToolCallEvent{"c1", "list_dir", R"({"path":"."})"},
       R"({"type":"tool_call","id":"c1","name":"list_dir","args":"{\"path\":\".\"}"})"},
      {ToolResultEvent{"c1", "error: boom"},
       R"({"type":"tool_result","id":"c1","result":"error: boom"})"},
      {DoneEvent{""}, R"({"type":"done","reply":""})"},
      {CritiqueEvent{false, 85, {"a", "b"}},
       R"({"type":"critique","pass":false,"score":85.0,"issues":["a","b"]})"},
      {CritiqueEvent{true, std::numeric_limits<double>::quiet_NaN(), {}},
       R"({"type":"critique","pass":true,"score":null,"issues":[]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_agent_event(c.event), c.json);
}

TEST(AgentEvents, WorkflowEventsWrapAgentEvents) {
  // The agent event is nested whole and keeps its own type member, so a reader has to look at both
  // levels.
  EXPECT_EQ(write_workflow_event(WorkflowAgentEvent{DoneEvent{"ok"}}),
            R"({"type":"agent","event":{"type":"done","reply":"ok"}})");
  EXPECT_EQ(write_workflow_event(NodeStartedEvent{"build", "Build"}),
            R"({"type":"node_started","node_id":"build","label":"Build"})");
  EXPECT_EQ(write_workflow_event(NodeFinishedEvent{"build", true, "ok"}),
            R"({"type":"node_finished","node_id":"build","success":true,"output":"ok"})");
}

TEST(WireRecords, ToolCallLists) {
  struct Case {
    std::string text;
    std::string want; // "ok:<count>" or the error message
  };
  // A call may also be an array read by position, as the second element of the "ok:2" case shows,
  // and the unknown member x is skipped. Columns count from 1: in the wrong id case the 5 is the
  // eighth character. A missing field shows only at the closing brace, which is column 28 for the
  // missing name.
  const Case cases[] = {
      {"[]", "ok:0"},
      {R"([{"id":"a","name":"n","arguments":"{}","x":[1]}, ["b","m","{}"]])", "ok:2"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"([{"id":"a","arguments":"{}"}])", "missing field `name` at line 1 column 28"},
      {R"([{"id":5,"name":"n","arguments":"{}"}])",
       "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"([{"id":"a","name":"n","arguments":{"path":"a"}}])",
       "invalid type: map, expected a string at line 1 column 34"},
      {R"([1])", "invalid type: integer `1`, expected struct WireToolCall at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = read_tool_calls(c.text);
    // Folds both outcomes into one string, so that a single table can hold successes and errors.
    const std::string got = r ? "ok:" + std::to_string(r->size()) : r.error().message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(WireRecords, UsageAndSearchHits) {
  EXPECT_EQ(*read_usage("{}"), (Usage{0, 0, 0}));
  EXPECT_EQ(*read_usage(R"({"totalTokens":5,"extra":true})"), (Usage{0, 0, 5}));
  // The array form fills the prompt and completion counts in that order and leaves the total at 0.
  // Negative counts are not refused.
  EXPECT_EQ(*read_usage("[1,-2]"), (Usage{1, -2, 0}));
  EXPECT_EQ(read_usage("null").error().message(),
            "invalid type: null, expected struct Usage at line 1 column 4");
  EXPECT_EQ(read_usage(R"({"totalTokens":1.5})").error().cause,
            "invalid type: floating point `1.5`, expected i64");
  // This is 2^63, one more than the largest signed 64-bit value. It has to be refused, not wrapped
  // to a negative count.
  EXPECT_EQ(read_usage(R"({"totalTokens":9223372036854775808})").error().cause,
            "invalid value: integer `9223372036854775808`, expected i64");
  // Only url is given; the other two texts of the hit are left empty instead of making the read
  // fail.
  auto hits = read_web_result(R"([{"url":"https://x"}])");
  ASSERT_TRUE(hits);
  EXPECT_EQ(*hits, (std::vector<SearchResult>{{"", "https://x", ""}}));
}

TEST(WireRecords, CompleteResponseIsStrict) {
  // Content, tool calls and model may all be missing, in which case they are simply empty.
  auto empty = read_complete_response("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->content.empty() && empty->tool_calls.empty() && empty->model.empty());
  auto full = read_complete_response(
      R"({"content":"c","toolCalls":[{"id":"1","name":"n","arguments":"{}"}],"model":"m",)"
      R"("provider":"p","usage":{"promptTokens":1,"completionTokens":2,"totalTokens":3},"z":{}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->content, "c");
  EXPECT_EQ(full->tool_calls.size(), 1u);
  EXPECT_EQ(full->provider, "p");
  EXPECT_EQ(full->usage, (Usage{1, 2, 3}));
  // Optional does not mean nullable: content and usage may be left out but not be null. Also
  // refused are a repeated member, 1.0 for an integer count, a tool call without arguments, text
  // after the value, empty input and an array of plain numbers.
  for (const char* bad :
       {R"({"content":null})", R"({"content":"a","content":"b"})",
        R"({"usage":{"totalTokens":1.0}})", R"({"usage":null})",
        R"({"toolCalls":[{"id":"1","name":"n"}]})", R"({} x)", "", "[1,2,3,4,5,6]"})
    EXPECT_FALSE(read_complete_response(bad)) << bad;
}

TEST(WireRecords, AgentMessages) {
  struct Case {
    std::string text;
    std::string want;
  };
  // An array that is too short and one that is too long give different messages. When both members
  // have the wrong type, the error names the 2 of content although role comes first in the text,
  // so errors don't follow the order of writing.
  const Case cases[] = {
      {R"([["user","hi"]])", "ok:1"},
      {R"([{"role":"user","content":"hi","name":"x"}])", "ok:1"},
      {"[]", "ok:0"},
      {R"([["user"]])", "invalid length 1, expected struct AgentMessageArg with 2 elements"},
      {R"([["user","a","b"]])", "invalid length 3, expected fewer elements in array"},
      {R"([{}])", "missing field `role`"},
      {R"([{"role":"user"}])", "missing field `content`"},
      {R"([{"role":1,"content":2}])", "invalid type: integer `2`, expected a string"},
      {R"({"role":"user"})", "invalid type: map, expected a sequence"},
      {R"(["x"])", "invalid type: string \"x\", expected struct AgentMessageArg"},
  };
  for (const auto& c : cases) {
    auto r = read_agent_messages(*json::parse(c.text));
    EXPECT_EQ(r ? "ok:" + std::to_string(r->size()) : r.error(), c.want) << c.text;
  }
}

} // namespace
} // namespace tarn::agent
