// The workflow executor with scripted turns and tools.
#include "tarn/agent/executor.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace tarn::agent {
namespace {

// Hands out the queued turns first and numbered answers after that. The number counts every call,
// scripted ones included: after one scripted failure the next reply is "answer 2". `seen` keeps a
// copy of the messages of each call.
struct Scripted : CompletionService {
  std::deque<std::expected<AssistantTurn, std::string>> turns;
  std::vector<std::vector<Message>> seen;
  std::expected<AssistantTurn, std::string> complete(const std::vector<Message>& messages,
                                                     const std::vector<ToolSchema>& tools,
                                                     const TokenCallback&) override {
    // Workflow prompts are expected to offer the model no tools.
    EXPECT_TRUE(tools.empty());
    seen.push_back(messages);
    if (turns.empty())
      return AssistantTurn{"answer " + std::to_string(seen.size()), {}};
    // The turn is moved out before pop_front destroys its slot in the queue.
    auto t = std::move(turns.front());
    turns.pop_front();
    return t;
  }
};

// Records each call as name, space, arguments, and answers with a text built from the name. The
// name "fail" is the one that produces an error.
struct Tools : ToolExecutor {
  std::vector<std::string> calls;
  std::expected<std::string, std::string> execute(std::string_view name,
                                                  std::string_view args) override {
    calls.push_back(std::string(name) + " " + std::string(args));
    if (name == "fail")
      return std::unexpected(std::string("nope"));
    return "out of " + std::string(name);
  }
};

Workflow make(const std::string& text) {
  auto wf = parse_workflow(text);
  EXPECT_TRUE(wf) << wf.error().message();
  return *wf;
}

// Events are kept as their JSON text in order of arrival, so tests can compare whole events by
// index.
struct Run {
  std::expected<WorkflowRunResult, std::string> result;
  std::vector<std::string> events;
};

Run run(const Workflow& wf, Scripted& c, Tools& t) {
  Run out;
  out.result = execute_workflow(wf, workflow_agent_config(), c, t, [&](WorkflowEvent e) {
    out.events.push_back(write_workflow_event(e));
  });
  return out;
}

// Renders each result as id, + or -, and the output in brackets, with a space after each:
// "a-[error] b+[] ". One string thus checks order, success and output together.
std::string outcomes(const WorkflowRunResult& r) {
  std::string s;
  for (const auto& n : r.node_results)
    s += n.node_id + (n.success ? "+" : "-") + "[" + n.output + "] ";
  return s;
}

// Start nodes are those without an incoming edge, in file order: with only a to b, these are a and
// c.
TEST(WorkflowExecutor, StartNodesAndToolArguments) {
  auto wf =
      make(R"({"id":"w","name":"n","nodes":[{"id":"a","kind":"skill"},{"id":"b","kind":"skill"},)"
           R"({"id":"c","kind":"skill"}],"edges":[{"from":"a","to":"b"}]})");
  EXPECT_EQ(workflow_start_nodes(wf), (std::vector<std::string>{"a", "c"}));
  // With b to a and b to c added, every node has an incoming edge. The first node is then used, so
  // a pure cycle can still start.
  wf.edges.push_back({"b", "a", {}});
  wf.edges.push_back({"b", "c", {}});
  EXPECT_EQ(workflow_start_nodes(wf), (std::vector<std::string>{"a"}));
  // A string is passed on as it stands and an object is serialised with its keys sorted. An array,
  // null, a missing key or a config that is not an object all become "{}".
  struct Case {
    const char* config;
    const char* args;
  } cases[] = {
      {R"({"arguments":"{\"a\":1}"})", R"({"a":1})"},
      {R"({"arguments":{"b":[1],"a":null}})", R"({"a":null,"b":[1]})"},
      {R"({"arguments":[1]})", "{}"},
      {R"({"arguments":null})", "{}"},
      {R"({})", "{}"},
      {R"("text")", "{}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(workflow_tool_arguments(*json::parse(c.config)), c.args) << c.config;
  // The limit is the product of both arguments, at least 1. The last case would overflow and must
  // stop at SIZE_MAX instead of wrapping to a small number.
  EXPECT_EQ(workflow_execution_limit(16, 2), 32u);
  EXPECT_EQ(workflow_execution_limit(0, 0), 1u);
  EXPECT_EQ(workflow_execution_limit(SIZE_MAX / 2, 3), SIZE_MAX);
}

// The scripted error makes "a" fail, so its on_error and always edges are followed and the
// on_success one is not. Both targets run before "twice", which shows the breadth-first order. Two
// parallel edges lead to "twice", so it runs two times.
TEST(WorkflowExecutor, NodesRunBreadthFirstAlongConditions) {
  Scripted c;
  Tools t;
  c.turns.push_back(std::unexpected(std::string("gateway 500 Internal Server Error: x")));
  auto wf = make(
      R"({"id":"w","name":"Flow","description":"d","nodes":[)"
      R"({"id":"a","kind":"prompt","config":{"text":"first"}},)"
      R"({"id":"ok","kind":"tool","config":{"name":"never"}},)"
      R"({"id":"err","kind":"tool","label":"L","config":{"name":"fail","arguments":[1]}},)"
      R"({"id":"any","kind":"skill","label":"S","config":{"text":"be brief"}},)"
      R"({"id":"twice","kind":"prompt","config":{"text":"  again  "}}],)"
      R"("edges":[{"from":"a","to":"ok","condition":"on_success"},)"
      R"({"from":"a","to":"err","condition":"on_error"},{"from":"a","to":"any","condition":"always"},)"
      R"({"from":"any","to":"twice"},{"from":"any","to":"twice"}]})");
  auto r = run(wf, c, t);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(outcomes(*r.result),
            "a-[agent error: completion failed: gateway 500 Internal Server Error: x] "
            "err-[error: nope] any+[] twice+[answer 2] twice+[answer 3] ");
  EXPECT_EQ(r.result->final_answer, "answer 3");
  // The configured arguments are an array, so the tool receives "{}".
  EXPECT_EQ(t.calls, (std::vector<std::string>{"fail {}"}));
  // The failed prompt's user message stays; the skill's system message precedes the next prompt.
  ASSERT_EQ(c.seen.size(), 3u);
  const auto& second = c.seen[1];
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].content, "Workflow: Flow — d");
  EXPECT_EQ(second[1].content, "first");
  EXPECT_EQ(second[2].role, Role::system);
  EXPECT_EQ(second[2].content, "[skill:S] be brief");
  EXPECT_EQ(second[3].content, "  again  ");
  // The four messages of the previous call, its answer and the repeated user message make six.
  EXPECT_EQ(c.seen[2].size(), 6u); // the first "twice" answer was appended
  // Events 0 and 1 are the start and finish of "a" and event 2 is the start of "err", so its tool
  // call is number 3.
  EXPECT_EQ(
      r.events[3],
      R"({"type":"agent","event":{"type":"tool_call","id":"err","name":"fail","args":"{}"}})");
  EXPECT_EQ(r.events[4],
            R"({"type":"agent","event":{"type":"tool_result","id":"err","result":"error: nope"}})");
}

// Without edges all six nodes are start nodes and run in file order, each failure leaving the rest
// to go on. The sub-agent gets a conversation of its own, and only its labelled answer enters the
// main one.
TEST(WorkflowExecutor, MissingConfigAndSubAgents) {
  Scripted c;
  Tools t;
  auto wf = make(
      R"({"id":"w","name":"n","nodes":[{"id":"blank","kind":"prompt","config":{"text":"   "}},)"
      R"({"id":"noname","kind":"tool","config":{"name":""}},)"
      R"({"id":"sub","kind":"sub_agent","label":"Helper","config":{"prompt":"do it"}},)"
      R"({"id":"tool","kind":"tool","config":{"name":"grep","arguments":"{\"q\":1}"}},)"
      R"({"id":"last","kind":"prompt","config":{"text":"sum up"}},)"
      R"({"id":"cfg","kind":"sub_agent","config":null}]})");
  auto r = run(wf, c, t);
  ASSERT_TRUE(r.result);
  // Blank text and an empty name count as missing, just like a null config.
  EXPECT_EQ(outcomes(*r.result), "blank-[node `blank` missing config.text] "
                                 "noname-[node `noname` missing config.name] sub+[answer 1] "
                                 "tool+[out of grep] last+[answer 2] "
                                 "cfg-[node `cfg` missing config.prompt] ");
  // "cfg" runs after "last" and fails, which must not replace the final answer.
  EXPECT_EQ(r.result->final_answer, "answer 2");
  // Only "sub" and "last" reach the model; nodes with missing config stop before the call.
  ASSERT_EQ(c.seen.size(), 2u);
  EXPECT_EQ(c.seen[0].size(), 2u);
  EXPECT_EQ(c.seen[0][0].content, "Sub-agent: Helper");
  EXPECT_EQ(c.seen[0][1].content, "do it");
  const auto& last = c.seen[1];
  // Workflow header, sub-agent answer, tool output and the prompt itself; the failed nodes leave
  // nothing in the conversation.
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[1].content, "[subagent:Helper] answer 1");
  EXPECT_EQ(last[2].content, "[tool:grep] out of grep");
  // Missing config emits node events only.
  EXPECT_EQ(r.events[0], R"({"type":"node_started","node_id":"blank","label":""})");
  EXPECT_EQ(r.events[1], R"({"type":"node_finished","node_id":"blank","success":false,)"
                         R"("output":"node `blank` missing config.text"})");
}

// The two skills trigger each other forever, so the run ends only at the limit of 16 * 2 = 32
// executions. Each execution sends a started and a finished event, hence 64. The run then yields
// an error and no partial result.
TEST(WorkflowExecutor, ExecutionLimit) {
  Scripted c;
  Tools t;
  auto wf =
      make(R"({"id":"w","name":"n","nodes":[{"id":"a","kind":"skill"},{"id":"b","kind":"skill"}],)"
           R"("edges":[{"from":"a","to":"b"},{"from":"b","to":"a"}]})");
  auto r = run(wf, c, t);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "workflow exceeded max node executions (32)");
  EXPECT_EQ(r.events.size(), 64u);
}

// The JSON puts success before output, unlike the order in the initialisers above it, and quotes
// inside the output are escaped.
TEST(WorkflowExecutor, RunResultForm) {
  WorkflowRunResult r{"fin", {{"a", "x\"y", true}, {"b", "", false}}};
  EXPECT_EQ(
      write_workflow_run_result(r),
      R"({"final_answer":"fin","node_results":[{"node_id":"a","success":true,"output":"x\"y"},)"
      R"({"node_id":"b","success":false,"output":""}]})");
}

// A missing access key becomes empty text. The misspelt "mode" is reported as the missing field
// `model`, not as an unknown key. The arguments can also come as an array by position, which must
// then have all seven elements.
TEST(WorkflowExecutor, RunArgs) {
  auto ok = json::from_value<WorkflowRunArgs>(
      *json::parse(R"({"gatewayUrl":"g","model":"m","workspaceRoot":"/","workflowId":"w"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->access_key, "");
  EXPECT_EQ(
      json::from_value<WorkflowRunArgs>(
          *json::parse(R"({"gatewayUrl":"g","mode":"m","workspaceRoot":"/","workflowId":"w"})"))
          .error(),
      "missing field `model`");
  EXPECT_EQ(json::from_value<WorkflowRunArgs>(*json::parse(R"(["g","","","","m","/"])")).error(),
            "invalid length 6, expected struct WorkflowRunArgs with 7 elements");
}

} // namespace
} // namespace tarn::agent
