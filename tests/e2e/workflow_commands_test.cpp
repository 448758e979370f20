// Saved workflows through the headless driver: the store's answers and files, and runs against
// the loopback gateway (request bodies and headers, node conditions, limits, events).
#include <gtest/gtest.h>

#include "driver.hpp"
#include "fake_gateway.hpp"
#include "tarn/json/read.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

// Sends workflow commands by name through a Driver and compares the answers, the stored files, the
// gateway's recorded requests and the emitted events with literal values. The store test owns its
// Driver, while the run tests share a fixture that saves a workflow and then runs it by id.
// Gateway replies have to be set up before that run, because the command's answer already holds
// the node results. Error texts are compared whole, so rewording a message breaks these tests. Bad
// JSON in a test literal is recorded as a failure here and becomes a null value, so the test
// carries on.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Tests also write files straight into this folder, to give the store content that did not come
// through workflow_save.
fs::path workflows(Driver& d) {
  return d.data_home() / "dev.orvane.tarn" / "workflows";
}

// Serves both as the input and as the exact text expected on disk, so its two-space indent, key
// order and lack of a final newline matter. The null config and the empty object must each come
// back unchanged.
const char kTwoNodes[] = R"({
  "id": "build",
  "name": "Build",
  "description": "",
  "nodes": [
    {
      "id": "a",
      "kind": "prompt",
      "label": "",
      "config": null
    },
    {
      "id": "b",
      "kind": "tool",
      "label": "",
      "config": {}
    }
  ],
  "edges": [
    {
      "from": "a",
      "to": "b",
      "condition": "on_success"
    }
  ]
})";

// The steps depend on their order: the refusals come before the first successful save, and "build"
// has to survive until the list has been checked.
TEST(WorkflowCommandsTest, StoreAnswersAndFiles) {
  Driver d;
  auto empty = d.call("workflow_list");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, json::Value::array());

  // In the third case both a and b occur twice, and the error names a, the first repeat reached.
  // The last case shows that kinds are case-sensitive and that a bad one is reported as an
  // argument error of the command.
  struct Case {
    const char* workflow;
    const char* error;
  } refusals[] = {
      {R"({"id":"a b","name":"N","nodes":[{"id":"x","kind":"tool"}]})",
       R"(invalid workflow id: "a b")"},
      {R"({"id":"   ","name":"N","nodes":[{"id":"x","kind":"tool"}]})", "workflow id is empty"},
      {R"({"id":"w","name":"N","nodes":[{"id":"a","kind":"tool"},{"id":"b","kind":"tool"},)"
       R"({"id":"a","kind":"tool"},{"id":"b","kind":"tool"}]})",
       "duplicate node id: a"},
      {R"({"id":"w","name":"N","nodes":[{"id":"a","kind":"Tool"}]})",
       "invalid args `workflow` for command `workflow_save`: unknown variant `Tool`, expected one "
       "of `prompt`, `tool`, `skill`, `sub_agent`"},
  };
  for (const auto& c : refusals) {
    auto r = d.call("workflow_save", json::Object{{"workflow", parse(c.workflow)}});
    ASSERT_FALSE(r) << c.workflow;
    EXPECT_EQ(r.error(), c.error);
  }
  // A refused save must not even create the folder.
  EXPECT_FALSE(fs::exists(workflows(d)));

  auto saved = d.call("workflow_save", json::Object{{"workflow", parse(kTwoNodes)}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());
  // The file is compared as text, which pins the formatting; the workflow_get answer below is
  // compared as a parsed value.
  EXPECT_EQ(read_file(workflows(d) / "build.json"), kTwoNodes);
  auto got = d.call("workflow_get", json::Object{{"id", "build"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, parse(kTwoNodes));

  // An empty file passes the id check and fails in the JSON reader, whereas the empty id further
  // down is refused as an id. The file stays in the folder, so the later list also shows that an
  // unreadable entry is left out without failing the command.
  write_file(workflows(d) / "empty.json", "");
  auto bad = d.call("workflow_get", json::Object{{"id", "empty"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "json: EOF while parsing a value at line 1 column 0");
  auto blank = d.call("workflow_get", json::Object{{"id", ""}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), R"(invalid workflow id: "")");

  for (const char* name : {"b", "B", "a"}) {
    json::Value wf = parse(R"({"nodes":[{"id":"n","kind":"skill"}]})");
    // Gives the ids id_b, id_upper and id_a. Using "upper" keeps two file names from differing in
    // case alone, which would make them one file on a case-insensitive file system.
    wf["id"] = std::string("id_") + (name[0] == 'B' ? "upper" : name);
    wf["name"] = name;
    ASSERT_TRUE(d.call("workflow_save", json::Object{{"workflow", wf}}));
  }
  auto list = d.call("workflow_list");
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> names;
  for (const auto& s : *list)
    names.push_back(s["name"].get<std::string>());
  // The order is by name in byte order, capitals first. Sorting by id would give Build, a, b, B
  // instead.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "Build", "a", "b"}));
  // Index 1 relies on the order just checked. A summary carries the number of nodes in place of
  // the nodes and edges.
  EXPECT_EQ((*list)[1], parse(R"({"id":"build","name":"Build","description":"","nodeCount":2})"));

  ASSERT_TRUE(d.call("workflow_delete", json::Object{{"id", "build"}}));
  auto again = d.call("workflow_delete", json::Object{{"id", "build"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "io: No such file or directory (os error 2)");
}

// GoogleTest builds a new fixture for each test, so saved workflows, queued replies and events do
// not carry over from one test to the next.
class WorkflowRunTest : public ::testing::Test {
protected:
  // Saves a workflow and runs it against the fake gateway.
  std::expected<json::Value, std::string> run(const std::string& workflow,
                                              const std::string& url_suffix = "",
                                              const std::string& access_key = "key") {
    // A failed save is recorded with EXPECT because ASSERT cannot be used in a function that
    // returns a value. The run is still attempted afterwards, so its error may be a consequence of
    // the save's.
    auto wf = parse(workflow);
    auto saved = d_.call("workflow_save", json::Object{{"workflow", wf}});
    EXPECT_TRUE(saved) << saved.error();
    json::Value args = json::Object{{"gatewayUrl", gw_.url() + url_suffix},
                                    {"accessKey", access_key},
                                    {"userToken", "tok"},
                                    {"deviceId", "dev"},
                                    {"model", "m1"},
                                    {"workspaceRoot", ws_.path().string()},
                                    {"workflowId", wf["id"]}};
    return d_.call("workflow_run", json::Object{{"args", args}});
  }
  // Keeps the order in which the driver returns the events; the tests index into the result.
  std::vector<json::Value> workflow_events() {
    std::vector<json::Value> out;
    for (auto& e : d_.events())
      if (e.name == "tarn://workflow")
        out.push_back(e.payload);
    return out;
  }

  // Members are destroyed in reverse order, so the driver goes first, while the gateway and the
  // workspace folder still exist.
  FakeGateway gw_;
  TempDir ws_;
  Driver d_;
};

TEST_F(WorkflowRunTest, PromptNodePostsTheConversationWithTheCredentialHeaders) {
  gw_.enqueue("/ai/complete", {.body = R"({"content":"done"})"});
  auto r = run(R"({"id":"one","name":"One","nodes":[{"id":"p","kind":"prompt","label":"Ask",)"
               R"("config":{"text":"hi"}}]})",
               "//");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, parse(R"({"final_answer":"done","node_results":[{"node_id":"p","success":true,)"
                      R"("output":"done"}]})"));
  auto reqs = gw_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The base URL was passed with "//" at its end, so this target shows that trailing slashes are
  // dropped before the path is joined on.
  EXPECT_EQ(reqs[0].target, "/ai/complete");
  EXPECT_EQ(reqs[0].method, "POST");
  // Compared as text, so the key order counts too. The system message is built from the workflow's
  // name and the user message from the node's config text.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"m1","messages":[{"role":"system","content":"Workflow: One"},)"
            R"({"role":"user","content":"hi"}]})");
  // Other headers are filtered out, so the check covers the spelling and relative order of these
  // four and ignores whatever else the client sends.
  std::vector<std::string> ours;
  for (const auto& name : reqs[0].header_names())
    if (name == "Authorization" || name == "X-Tarn-Token" || name == "X-Device-Id" ||
        name == "Content-Type")
      ours.push_back(name);
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "X-Tarn-Token", "X-Device-Id",
                                            "Content-Type"}));
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer key");
  EXPECT_EQ(reqs[0].header("X-Tarn-Token"), "tok");
  EXPECT_EQ(reqs[0].header("X-Device-Id"), "dev");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");

  // The agent's own event arrives wrapped between the node's start and finish.
  auto events = workflow_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], parse(R"({"type":"node_started","node_id":"p","label":"Ask"})"));
  EXPECT_EQ(events[1], parse(R"({"type":"agent","event":{"type":"done","reply":"done"}})"));
  EXPECT_EQ(events[2],
            parse(R"({"type":"node_finished","node_id":"p","success":true,"output":"done"})"));
}

// The two nodes keep triggering each other until 32 executions are used up, and the whole run then
// fails instead of returning partial results. 32 executions with a start and a finish each make 64
// events. Skill nodes send nothing to the gateway, so no reply is queued.
TEST_F(WorkflowRunTest, CycleEndsAtTheExecutionLimit) {
  auto r =
      run(R"({"id":"loop","name":"Loop","nodes":[{"id":"a","kind":"skill"},)"
          R"({"id":"b","kind":"skill"}],"edges":[{"from":"a","to":"b"},{"from":"b","to":"a"}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "workflow exceeded max node executions (32)");
  EXPECT_EQ(workflow_events().size(), 64u);
  EXPECT_EQ(gw_.request_count(), 0u);
}

TEST_F(WorkflowRunTest, GatewayErrorFailsTheNodeAndFollowsOnError) {
  // Replies are handed out in queue order: the 502 goes to node a, the second one to node fix.
  gw_.enqueue("/ai/complete", {.status = 502, .body = "oops", .content_type = "text/plain"});
  gw_.enqueue("/ai/complete", {.body = R"({"content":"recovered"})"});
  auto r =
      run(R"({"id":"err","name":"Err","nodes":[{"id":"a","kind":"prompt","config":{"text":"x"}},)"
          R"({"id":"ok","kind":"skill"},{"id":"fix","kind":"prompt","config":{"text":"fix"}}],)"
          R"("edges":[{"from":"a","to":"ok","condition":"on_success"},)"
          R"({"from":"a","to":"fix","condition":"on_error"}]})");
  // A failed node does not fail the run; its error becomes the node's output, and the on_error
  // edge decides what comes next. Node ok is skipped, which leaves two results.
  ASSERT_TRUE(r) << r.error();
  const auto& results = (*r)["node_results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], parse(R"({"node_id":"a","success":false,"output":"agent error: )"
                              R"(completion failed: gateway 502 Bad Gateway: oops"})"));
  EXPECT_EQ(results[1]["node_id"], "fix");
  EXPECT_EQ((*r)["final_answer"], "recovered");
  // The failed prompt stays in the shared conversation for the next node.
  auto reqs = gw_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The three are the system message, "x" and "fix"; the failed call adds no assistant turn.
  EXPECT_EQ(parse(reqs[1].body)["messages"].size(), 3u);
}

TEST_F(WorkflowRunTest, GatewayThatAlwaysAsksForToolsHitsTheStepLimit) {
  // A handler answers each request alike, where enqueue would need sixteen replies. The unknown
  // tool yields an error result that goes back to the model, so the loop runs on until the step
  // limit.
  gw_.on("/ai/complete", [](const RecordedRequest&) {
    return FakeReply{.body = R"({"content":"","toolCalls":[{"id":"c1","name":"no_such_tool",)"
                             R"("arguments":"{\"path\":\".\"}"}]})"};
  });
  auto r = run(
      R"({"id":"tools","name":"T","nodes":[{"id":"p","kind":"prompt","config":{"text":"go"}}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["node_results"][0]["output"], "agent error: agent exceeded max steps (16)");
  EXPECT_EQ((*r)["final_answer"], "");
  EXPECT_EQ(gw_.requests_to("/ai/complete").size(), 16u);
  auto events = workflow_events();
  // Node start and finish, plus a tool_call and a tool_result for each of the 16 steps.
  ASSERT_EQ(events.size(), 2u + 32u);
  EXPECT_EQ(events.front()["type"], "node_started");
  // With 34 events the pairs run from (1, 2) to (31, 32), leaving out the start at 0 and the
  // finish at 33.
  for (std::size_t i = 1; i + 1 < events.size(); i += 2) {
    EXPECT_EQ(events[i], parse(R"({"type":"agent","event":{"type":"tool_call","id":"c1",)"
                               R"("name":"no_such_tool","args":"{\"path\":\".\"}"}})"));
    EXPECT_EQ(events[i + 1], parse(R"({"type":"agent","event":{"type":"tool_result","id":"c1",)"
                                   R"("result":"error: unknown tool: no_such_tool"}})"));
  }
  EXPECT_EQ(events.back()["type"], "node_finished");
  // Each request carries the turns and results so far.
  EXPECT_EQ(parse(gw_.requests().back().body)["messages"].size(), 2u + 2u * 15u);
}

// A line feed would end the header line and turn the rest of the key into a header of its own, so
// the value is refused before a connection is opened. The error names the header and must not
// repeat the key.
TEST_F(WorkflowRunTest, AccessKeyWithALineFeedSendsNothing) {
  auto r =
      run(R"({"id":"lf","name":"LF","nodes":[{"id":"p","kind":"prompt","config":{"text":"x"}}]})",
          "", "key\nX-Injected: 1");
  ASSERT_TRUE(r) << r.error();
  const std::string output = (*r)["node_results"][0]["output"];
  EXPECT_EQ(output, "agent error: completion failed: invalid HTTP header value for Authorization");
  EXPECT_EQ(output.find("key"), std::string::npos);
  EXPECT_EQ(gw_.connection_count(), 0u);
}

// One args object is changed from case to case, so each case inherits the earlier edits. The first
// two get past argument decoding without an accessKey: it may be absent, but not null.
TEST_F(WorkflowRunTest, PreparationFailures) {
  json::Value args = json::Object{
      {"gatewayUrl", gw_.url()}, {"model", "m"}, {"workspaceRoot", "/"}, {"workflowId", "a.b"}};
  auto bad_id = d_.call("workflow_run", json::Object{{"args", args}});
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), R"(invalid workflow id: "a.b")");
  args["workflowId"] = "missing";
  auto missing = d_.call("workflow_run", json::Object{{"args", args}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "io: No such file or directory (os error 2)");
  args["accessKey"] = nullptr;
  auto null_key = d_.call("workflow_run", json::Object{{"args", args}});
  ASSERT_FALSE(null_key);
  EXPECT_EQ(null_key.error(), "invalid args `args` for command `workflow_run`: invalid type: null, "
                              "expected a string");
  auto no_args = d_.call("workflow_run");
  ASSERT_FALSE(no_args);
  EXPECT_EQ(no_args.error(), "invalid args `args` for command `workflow_run`: command "
                             "workflow_run missing required key args");
  // Sent as raw text so that the key really appears twice in what the command receives.
  auto twice =
      d_.call_text("workflow_run", R"({"args":{"model":"m","workflowId":"a","workflowId":"b"}})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(),
            "invalid args `args` for command `workflow_run`: duplicate field `workflowId`");
  // Written directly to disk, which shows that a run validates the stored workflow itself.
  write_file(workflows(d_) / "nonodes.json", R"({"id":"nonodes","name":"N"})");
  // The null has to go first, or the argument error would hide the one expected here.
  args.erase("accessKey");
  args["workflowId"] = "nonodes";
  auto invalid = d_.call("workflow_run", json::Object{{"args", args}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "workflow invalid: workflow has no nodes");
  // This refusal happens inside the node, so the run itself succeeds and the error is the node's
  // output. It applies even though args holds no access key at this point.
  args["gatewayUrl"] = "http://example.com";
  write_file(
      workflows(d_) / "one.json",
      R"({"id":"one","name":"N","nodes":[{"id":"p","kind":"prompt","config":{"text":"x"}}]})");
  args["workflowId"] = "one";
  auto plain = d_.call("workflow_run", json::Object{{"args", args}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ((*plain)["node_results"][0]["output"],
            "agent error: completion failed: refusing to send credentials over plain http to "
            "example.com");
  EXPECT_EQ(gw_.request_count(), 0u);
}

} // namespace
} // namespace tarn::test
