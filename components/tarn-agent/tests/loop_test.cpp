// The step loop with scripted turns and tools.
#include "tarn/agent/loop.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace tarn::agent {
namespace {

// Runs the step loop against two doubles: ScriptedCompletion hands out prepared turns and keeps
// every request, and RecordingTools logs its calls and fails for the name "boom". In each step the
// loop asks for a turn, runs the tools it names and puts their results into the next request,
// until a turn names no tool, a completion fails or the step limit is reached. run() wires the
// doubles together and flattens the events to short strings, so a whole run can be compared as one
// list. The doubles are passed by reference and inspected afterwards.
struct ScriptedCompletion : CompletionService {
  std::deque<std::expected<AssistantTurn, std::string>> turns;
  std::optional<AssistantTurn> forever; // answered once the script is used up
  std::vector<std::vector<Message>> seen;
  std::expected<AssistantTurn, std::string> complete(const std::vector<Message>& messages,
                                                     const std::vector<ToolSchema>&,
                                                     const TokenCallback&) override {
    // Kept as a copy, so that messages added later don't alter it: seen[1] stays exactly what the
    // second request held.
    seen.push_back(messages);
    // A test whose loop may outlast the queued turns has to set forever first, as it is read here
    // without a check.
    if (turns.empty())
      return *forever;
    auto t = std::move(turns.front());
    turns.pop_front();
    return t;
  }
};

struct RecordingTools : ToolExecutor {
  std::vector<std::string> calls;
  std::expected<std::string, std::string> execute(std::string_view name,
                                                  std::string_view arguments) override {
    // Logged before the failure case, so the list also holds tools that failed.
    calls.push_back(std::string(name) + " " + std::string(arguments));
    if (name == "boom")
      return std::unexpected(std::string("boom"));
    return "ran " + std::string(name);
  }
};

std::string kind(const AgentEvent& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using E = std::decay_t<decltype(x)>;
        // Variants without a branch of their own become "other", so an unexpected event still
        // shows up in the compared list and fails the test.
        if constexpr (std::is_same_v<E, ToolCallEvent>)
          return "call:" + x.id;
        else if constexpr (std::is_same_v<E, ToolResultEvent>)
          return "result:" + x.id + "=" + x.result;
        else if constexpr (std::is_same_v<E, DoneEvent>)
          return "done:" + x.reply;
        else
          return "other";
      },
      e);
}

struct LoopRun {
  std::expected<std::string, AgentError> result;
  std::vector<std::string> events;
};

// Runs the loop to its end and returns the result with the events in order of arrival. The
// callback writes into the local out, so it must not be called once run_agent_loop has returned.
LoopRun run(ScriptedCompletion& c, RecordingTools& t, AgentConfig cfg = {},
            std::vector<Message> conv = {{Role::user, "hi", {}, std::nullopt}}) {
  LoopRun out;
  out.result = run_agent_loop(std::move(conv), cfg, {}, c, t,
                              [&](AgentEvent e) { out.events.push_back(kind(e)); });
  return out;
}

TEST(AgentLoop, AnswerWithoutToolsEndsAtOnce) {
  ScriptedCompletion c;
  RecordingTools t;
  // The empty reply is deliberate: the lack of tool calls ends the run, not the presence of text.
  c.turns.push_back(AssistantTurn{"", {}});
  auto r = run(c, t);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, "");
  EXPECT_EQ(r.events, (std::vector<std::string>{"done:"}));
  EXPECT_EQ(c.seen.size(), 1u);
}

TEST(AgentLoop, ToolsRunInOrderAndFeedBack) {
  ScriptedCompletion c;
  RecordingTools t;
  // The second tool fails on purpose. Its error has to reach the model as a tool result and must
  // not end the run.
  c.turns.push_back(AssistantTurn{"thinking", {{"1", "read", "{\"a\":1}"}, {"2", "boom", "{}"}}});
  c.turns.push_back(AssistantTurn{"final", {}});
  auto r = run(c, t);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, "final");
  // Each result comes before the next call is announced, so the calls are not reported as a batch.
  EXPECT_EQ(r.events, (std::vector<std::string>{"call:1", "result:1=ran read", "call:2",
                                                "result:2=error: boom", "done:final"}));
  EXPECT_EQ(t.calls, (std::vector<std::string>{"read {\"a\":1}", "boom {}"}));
  ASSERT_EQ(c.seen.size(), 2u);
  const auto& second = c.seen[1];
  // The user message, the assistant turn with both calls, then one result per call in call order.
  // Index 3 therefore answers call 2.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[1].role, Role::assistant);
  EXPECT_EQ(second[1].content, "thinking");
  EXPECT_EQ(second[1].tool_calls.size(), 2u);
  EXPECT_EQ(second[3].content, "error: boom");
  EXPECT_EQ(second[3].tool_call_id, "2");
}

TEST(AgentLoop, LimitsAndFailures) {
  {
    ScriptedCompletion c;
    RecordingTools t;
    // Zero means no steps, not "no limit": the loop gives up before it asks for a single
    // completion.
    auto r = run(c, t, AgentConfig{.max_steps = 0});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message(), "agent exceeded max steps (0)");
    EXPECT_TRUE(c.seen.empty());
  }
  {
    ScriptedCompletion c;
    RecordingTools t;
    // Every turn asks for a tool, so the loop can't end by itself and the default limit of 16 has
    // to stop it.
    c.forever = AssistantTurn{"", {{"x", "ls", "{}"}}};
    auto r = run(c, t);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message(), "agent exceeded max steps (16)");
    EXPECT_EQ(c.seen.size(), 16u);
    EXPECT_EQ(t.calls.size(), 16u); // the last turn's tools run too
  }
  {
    ScriptedCompletion c;
    RecordingTools t;
    c.turns.push_back(AssistantTurn{"", {{"1", "ls", "{}"}}});
    c.turns.push_back(AssistantTurn{"", {{"2", "ls", "{}"}}});
    c.turns.push_back(std::unexpected(std::string("gateway 500 Internal Server Error: x")));
    auto r = run(c, t);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message(),
              "completion failed: gateway 500 Internal Server Error: x");
    // The third completion fails, yet the events of the two finished steps stay reported. No done
    // event follows.
    EXPECT_EQ(r.events,
              (std::vector<std::string>{"call:1", "result:1=ran ls", "call:2", "result:2=ran ls"}));
  }
}

TEST(AgentLoop, EveryRequestIsCompressedButTheConversationIsKept) {
  ScriptedCompletion c;
  RecordingTools t;
  c.turns.push_back(AssistantTurn{"", {{"1", "ls", "{}"}}});
  c.turns.push_back(AssistantTurn{"ok", {}});
  std::vector<Message> conv{{Role::system, "sys", {}, std::nullopt}};
  for (int i = 0; i < 10; ++i)
    conv.push_back(
        {Role::user, "Message number " + std::to_string(i) + " is fairly long.", {}, std::nullopt});
  // The ten user texts have 32 characters each, 320 in all, so a limit of 100 forces the loop to
  // shorten the request.
  auto r = run(c, t, AgentConfig{.max_history_chars = 100}, conv);
  ASSERT_TRUE(r.result);
  ASSERT_EQ(c.seen.size(), 2u);
  // run() received a copy, so conv still has its 11 messages to compare with.
  EXPECT_LT(c.seen[0].size(), conv.size());
  EXPECT_EQ(c.seen[0][1].role, Role::system); // the summary
  // The tool result appended by the loop is the newest message of the second request.
  EXPECT_EQ(c.seen[1].back().content, "ran ls");
}

} // namespace
} // namespace tarn::agent
