// Chat runs of the agent through the headless driver against the loopback gateway: argument
// decoding, the first request's tools, prompt and headers, the thinking pre-pass, the critic with
// its revision, the memory rows written at the end, errors, and a workspace MCP server.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "driver.hpp"
#include "fake_gateway.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Bad JSON is recorded as a non-fatal failure with the text shown, and a default Value comes back,
// so the calling test runs on instead of dereferencing an empty result.
Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// The JSON writer escapes the content, so a reply holding newlines, such as the critic's verdict,
// stays valid JSON. With no toolCalls field, such a body is a final answer to the agent loop.
std::string completion(const std::string& content) {
  return json::to_string(Value(json::Object{{"content", content}}));
}

// A stdio MCP server offering "echo"; it writes its process id to the file named by its argument.
const char kServer[] = R"(import json, os, sys
open(sys.argv[1], "w").write(str(os.getpid()))
for line in sys.stdin:
    msg = json.loads(line)
    if "id" not in msg:
        continue
    m = msg.get("method")
    if m == "initialize":
        res = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
               "serverInfo": {"name": "t", "version": "1"}}
    elif m == "tools/list":
        res = {"tools": [{"name": "echo", "description": "Echo back",
                          "inputSchema": {"type": "object", "properties": {}}},
                         {"name": "fail", "inputSchema": {"type": "object"}},
                         {"name": "big", "inputSchema": {"type": "object"}}]}
    elif m == "tools/call":
        name = msg["params"]["name"]
        if name == "fail":
            res = {"content": [{"type": "text", "text": "bad"}], "isError": True}
        elif name == "big":
            res = {"content": [{"type": "text", "text": "x" * 30000}]}
        else:
            res = {"content": [{"type": "text", "text": "echo"}]}
    else:
        res = {}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": res}) + "\n")
    sys.stdout.flush()
)";

// Member order matters: the driver is built from options(), which reads t_, so t_ must be declared
// before d_. Destruction runs in reverse, so the driver goes before the gateway and the directory
// it uses.
class AgentRunTest : public ::testing::Test {
protected:
  // options() runs here while members are still being initialised. It may touch t_, which is
  // already built, but not d_.
  AgentRunTest() : d_(options()) {}

  // The home and data directories both lie under the temporary directory, which keeps a run away
  // from the real user's config and database. The folders are made here because this runs before
  // the driver exists.
  DriverOptions options() {
    DriverOptions o;
    o.home = t_ / "home";
    o.env = {{"TARN_DATA_DIR", (t_ / "data").string()}};
    fs::create_directories(t_ / "ws");
    fs::create_directories(t_ / "home");
    return o;
  }
  std::string root() const { return (t_ / "ws").string(); }

  // The gateway URL is given a trailing slash on purpose; ToolCallThenAnswer checks that the
  // request target is still "/ai/complete" without a doubled slash. In these tests autopilot is
  // what turns on the critic and the MCP servers.
  Value args(const std::string& task, bool autopilot = false) {
    return json::Object{
        {"gatewayUrl", gw_.url() + "/"},
        {"accessKey", "key"},
        {"userToken", "tok"},
        {"deviceId", "dev"},
        {"model", "m1"},
        {"workspaceRoot", root()},
        {"messages", json::Array{Value(json::Object{{"role", "user"}, {"content", task}})}},
        {"autopilot", autopilot},
    };
  }
  // The command takes one parameter called args, hence the extra object around the value; decoding
  // errors quote that name.
  std::expected<Value, std::string> run(const Value& a) {
    return d_.call("agent_run", json::Object{{"args", a}});
  }
  // Keeps the payloads of the agent's own channel in the order they were emitted and drops events
  // with other names, so tests can compare by index.
  std::vector<Value> agent_events() {
    std::vector<Value> out;
    for (auto& e : d_.events())
      if (e.name == "tarn://agent")
        out.push_back(e.payload);
    return out;
  }
  // The query is placed between double quotes in a shell command, so SQL strings in it must use
  // single quotes, and a double quote, dollar sign or backtick would be taken by the shell. Rows
  // come back separated by newlines.
  std::string sql(const std::string& query) {
    return shell_output("sqlite3 '" + (t_ / "data/tarn.db").string() + "' \"" + query + "\"");
  }
  // Names keep their order in the request, which the tests rely on. A body without a tools field
  // gives an empty list, the same as an empty tools array.
  std::vector<std::string> tool_names(const RecordedRequest& r) {
    std::vector<std::string> names;
    const Value body = parse(r.body);
    if (!body.contains("tools"))
      return names;
    for (const auto& tool : body["tools"].get<json::Array>())
      names.push_back(tool["name"].get<std::string>());
    return names;
  }

  TempDir t_;
  FakeGateway gw_;
  Driver d_;
};

TEST_F(AgentRunTest, ArgumentsAreDecodedStrictly) {
  // The model field is left out while the other fields shown are well formed, so the message has
  // to name that field exactly.
  auto r = run(parse(R"({"gatewayUrl":"x","workspaceRoot":"/w","messages":[]})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `args` for command `agent_run`: missing field `model`");
  // Here the model is present and the fault sits one level deeper, in a message without content.
  // Just the prefix is compared, which leaves the wording of the nested error free.
  auto no_content = run(
      parse(R"({"gatewayUrl":"x","model":"m","workspaceRoot":"/w","messages":[{"role":"user"}]})"));
  ASSERT_FALSE(no_content);
  EXPECT_TRUE(no_content.error().starts_with("invalid args `args` for command `agent_run`: "))
      << no_content.error();
  // Decoding comes before any work: a rejected call has neither contacted the gateway nor emitted
  // an agent event.
  EXPECT_EQ(gw_.request_count(), 0u);
  EXPECT_TRUE(agent_events().empty());
}

TEST_F(AgentRunTest, ToolCallThenAnswer) {
  // The tool's arguments are a JSON string inside the JSON body, so their quotes are escaped a
  // second time. The two adjacent raw literals join into one body.
  gw_.enqueue("/ai/complete", {.body = R"({"content":"","toolCalls":[{"id":"c1","name":)"
                                       R"("list_dir","arguments":"{\"path\":\".\"}"}]})"});
  // The second reply carries no tool calls, which ends the loop and becomes the return value.
  gw_.enqueue("/ai/complete", {.body = completion("xong")});
  auto r = run(args("hi"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Value("xong"));

  auto events = agent_events();
  ASSERT_EQ(events.size(), 3u);
  // The arguments are passed on in the event as the original string, not as a parsed object.
  EXPECT_EQ(events[0],
            parse(R"({"type":"tool_call","id":"c1","name":"list_dir","args":"{\"path\":\".\"}"})"));
  EXPECT_EQ(events[1]["type"], "tool_result");
  EXPECT_EQ(events[2], parse(R"({"type":"done","reply":"xong"})"));

  auto reqs = gw_.requests_to("/ai/complete");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/ai/complete");
  // The comparison covers the whole list and its order. list_dir, which the queued reply calls, is
  // not in it, yet the call still gets its tool_result event above.
  EXPECT_EQ(tool_names(reqs[0]),
            (std::vector<std::string>{"semantic_search", "browser_open", "browser_snapshot",
                                      "browser_click", "browser_type", "browser_console"}));
  const Value body = parse(reqs[0].body);
  // The system prompt is pinned at its start and its end; the middle may change freely. The end
  // must carry the workspace path, since relative paths are resolved from there.
  const std::string system = body["messages"][0]["content"].get<std::string>();
  EXPECT_TRUE(system.starts_with("Bạn là TARN — trợ lý lập trình AI native")) << system;
  EXPECT_TRUE(system.ends_with("cứ làm rồi báo cáo việc đã làm.\nWorkspace hiện tại: " + root() +
                               " — path tương đối resolve từ đây."))
      << system;
  EXPECT_EQ(body["messages"][1], parse(R"({"role":"user","content":"hi"})"));
  // Filtering by exact name leaves out the headers an HTTP client adds itself, while the spelling,
  // letter case and relative order of these three are still checked.
  std::vector<std::string> ours;
  for (const auto& name : reqs[0].header_names())
    if (name == "Authorization" || name == "X-Tarn-Token" || name == "X-Device-Id")
      ours.push_back(name);
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "X-Tarn-Token", "X-Device-Id"}));
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer key");
  // A run without the critic stores its summary only.
  EXPECT_EQ(sql("SELECT ns FROM memories ORDER BY id"), "session");
}

TEST_F(AgentRunTest, ThinkingPrePassFromFortyCharacters) {
  // One character below the limit: the single request is the loop's own, with no pre-pass before
  // it. No reply is queued, so the gateway's default answer serves this run.
  const std::string t39(39, 'x');
  ASSERT_TRUE(run(args(t39)));
  EXPECT_EQ(gw_.requests_to("/ai/complete").size(), 1u);

  // Replies are used in queue order, so this one goes to the pre-pass. The blanks and newline
  // around the text are there to show that it is trimmed before it is reused.
  gw_.enqueue("/ai/complete", {.body = completion("  kế hoạch  \n")});
  gw_.enqueue("/ai/complete", {.body = completion("xong")});
  // 40 scalar values, not bytes.
  const std::string t40 = std::string(38, 'y') + "ếệ";
  auto r = run(args(t40));
  ASSERT_TRUE(r) << r.error();
  auto reqs = gw_.requests_to("/ai/complete");
  // Requests pile up over both runs: index 0 belongs to the 39-character task, 1 to the pre-pass
  // and 2 to the loop that follows it.
  ASSERT_EQ(reqs.size(), 3u);
  const Value pre = parse(reqs[1].body);
  // The pre-pass offers no tools, so the model can only answer with text.
  EXPECT_TRUE(tool_names(reqs[1]).empty());
  ASSERT_EQ(pre["messages"].size(), 2u);
  const std::string sys = pre["messages"][0]["content"].get<std::string>();
  EXPECT_TRUE(sys.starts_with("Bạn là TARN đang suy nghĩ sâu TRƯỚC khi hành động.")) << sys;
  // Each search starts one past the last hit, so a heading is not counted twice. Two lens sections
  // are expected for this task.
  std::size_t lenses = 0;
  for (std::size_t p = sys.find("## Lăng kính: "); p != std::string::npos;
       p = sys.find("## Lăng kính: ", p + 1))
    ++lenses;
  EXPECT_EQ(lenses, 2u);
  EXPECT_TRUE(sys.ends_with("\n\n"));
  EXPECT_EQ(pre["messages"][1]["content"], t40);
  // The loop's request holds the thinking message right after the system prompt.
  const Value loop = parse(reqs[2].body);
  // The bracketed header names the applied skills; after it come one newline and the trimmed plan.
  // "  kế hoạch  \n" from the queue therefore ends the message as "kế hoạch".
  const std::string thinking = loop["messages"][1]["content"].get<std::string>();
  EXPECT_EQ(loop["messages"][1]["role"], "system");
  EXPECT_TRUE(thinking.starts_with("[Suy nghĩ nội bộ — đã áp dụng kỹ năng: ")) << thinking;
  EXPECT_TRUE(thinking.ends_with("]\nkế hoạch")) << thinking;
  // No events from the pre-pass.
  for (const auto& e : agent_events())
    EXPECT_EQ(e["type"], "done");
}

TEST_F(AgentRunTest, CriticRejectsThenOneRevision) {
  // The three replies serve three different requests in order: the draft, the critic's verdict,
  // and the revision. Swapping two of them would feed the verdict to the wrong step.
  gw_.enqueue("/ai/complete", {.body = completion("nháp")});
  // SCORE is on a scale of 100 and is reported as a fraction, so 40 becomes 0.4 in the event. Each
  // "- " line becomes one issue, giving a and b.
  gw_.enqueue("/ai/complete", {.body = completion("VERDICT: REVISE\nSCORE: 40\n- a\n- b")});
  gw_.enqueue("/ai/complete", {.body = completion("đã sửa")});
  auto r = run(args("hi", true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Value("đã sửa"));
  auto events = agent_events();
  // A rejected run emits done twice: first for the draft, before the critique is known, and again
  // for the revision. A listener must let the later one replace the earlier; the command returns
  // the revised text.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], parse(R"({"type":"done","reply":"nháp"})"));
  EXPECT_EQ(events[1], parse(R"({"type":"critique","pass":false,"score":0.4,"issues":["a","b"]})"));
  EXPECT_EQ(events[2], parse(R"({"type":"done","reply":"đã sửa"})"));

  auto reqs = gw_.requests_to("/ai/complete");
  // Three requests and no fourth: the revised answer is not sent to the critic again, so a
  // rejection costs one extra round at most here.
  ASSERT_EQ(reqs.size(), 3u);
  const Value critic = parse(reqs[1].body);
  EXPECT_TRUE(critic["messages"][0]["content"].get<std::string>().ends_with(
      "## Tiêu chí\n- Correctness: Nhiệm vụ đã THỰC SỰ hoàn thành đúng chưa? Không bịa "
      "API/đường dẫn/kết quả; mọi khẳng định dựa trên dữ liệu đã đọc; khớp yêu cầu người dùng; "
      "xử lý ca biên.\n- Ponytail: Giải pháp có ĐƠN GIẢN nhất mà vẫn đúng không? Xoá > thêm; "
      "không trừu tượng thừa; không phình scope ngoài yêu cầu.\n"));
  // The critic sees the task and the draft under two headings in a single user message.
  EXPECT_EQ(critic["messages"][1]["content"], "## Nhiệm vụ\nhi\n\n## Bản nháp\nnháp");
  const Value revision = parse(reqs[2].body);
  // This reference points into revision, which therefore has to stay alive and unchanged while
  // msgs is used.
  const auto& msgs = revision["messages"].get<json::Array>();
  // The draft is replayed as the assistant's own turn, and the rejection with its issues follows
  // as the last message, so the model revises with its earlier answer in view.
  EXPECT_EQ(msgs[msgs.size() - 2], parse(R"({"role":"assistant","content":"nháp"})"));
  EXPECT_EQ(msgs.back()["content"], "Bản nháp bị critic từ chối — sửa rồi trả lời lại:\n- a\n- b");
  // The revision runs with the same six tools as a first request, so the model can do more work
  // before it answers again.
  EXPECT_EQ(tool_names(reqs[2]).size(), 6u);

  // Each issue becomes its own lesson row, in the critic's order, here with importance 0.74 for a
  // score of 0.4.
  EXPECT_EQ(sql("SELECT ns||':'||content||':'||importance FROM memories WHERE ns='lesson' ORDER "
                "BY id"),
            "lesson:a:0.74\nlesson:b:0.74");
  // Two done events still lead to one session summary, because it is written once per run.
  EXPECT_EQ(sql("SELECT count(*) FROM memories WHERE ns='session'"), "1");
}

TEST_F(AgentRunTest, FailedCriticRequestPasses) {
  gw_.enqueue("/ai/complete", {.body = completion("nháp")});
  // The critic's request fails while the draft already exists. The run must not be lost over that,
  // so the draft stands.
  gw_.enqueue("/ai/complete", {.status = 500, .body = "down", .content_type = "text/plain"});
  auto r = run(args("hi", true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Value("nháp"));
  auto events = agent_events();
  ASSERT_EQ(events.size(), 2u);
  // A critic that cannot answer counts as a pass with full score and no issues, so no revision is
  // asked for and no lesson is stored.
  EXPECT_EQ(events[1], parse(R"({"type":"critique","pass":true,"score":1.0,"issues":[]})"));
  EXPECT_EQ(sql("SELECT count(*) FROM memories WHERE ns='lesson'"), "0");
}

TEST_F(AgentRunTest, StepLimitAndGatewayError) {
  // A handler, unlike a queued reply, answers each request the same way. The model thus asks for a
  // tool at every step and never gives a final answer.
  gw_.on("/ai/complete", [](const RecordedRequest&) {
    return FakeReply{.body = R"({"content":"","toolCalls":[{"id":"c1","name":"list_dir",)"
                             R"("arguments":"{\"path\":\".\"}"}]})"};
  });
  auto r = run(args("hi"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "agent exceeded max steps (16)");
  // One completion per step: 16 requests are made, and the run then fails instead of sending a
  // seventeenth.
  EXPECT_EQ(gw_.requests_to("/ai/complete").size(), 16u);
  // A run that ends in an error writes no memory rows, not even its session summary.
  EXPECT_EQ(sql("SELECT count(*) FROM memories"), "0");
}

TEST_F(AgentRunTest, GatewayErrorEndsTheRun) {
  gw_.enqueue("/ai/complete", {.status = 502, .body = "oops", .content_type = "text/plain"});
  auto r = run(args("hi"));
  ASSERT_FALSE(r);
  // The message joins the status code, its reason phrase and the response body. The failure is
  // returned by the command and no agent event is emitted for it.
  EXPECT_EQ(r.error(), "completion failed: gateway 502 Bad Gateway: oops");
  EXPECT_TRUE(agent_events().empty());
}

TEST_F(AgentRunTest, TrustedWorkspaceMcpServerIsOfferedAndStopped) {
  write_file(t_ / "server.py", kServer);
  const fs::path pid_file = t_ / "server.pid";
  // The server's two arguments are its script and the file for its process id, so the presence of
  // that file tells whether the process was started.
  const std::string config = R"({"mcpServers":{"srv":{"command":"python3","args":[")" +
                             (t_ / "server.py").string() + R"(",")" + pid_file.string() +
                             R"("]}}})";
  write_file(t_ / "ws/mcp.json", config);
  // Trust takes two calls: the status call returns the fingerprint of the workspace's config, and
  // accepting it means sending that same fingerprint back.
  auto status = d_.call("mcp_trust_status", Value(json::Object{{"root", root()}}));
  ASSERT_TRUE(status) << status.error();
  auto set = d_.call("mcp_trust_set", Value(json::Object{{"root", root()},
                                                         {"fingerprint", (*status)["fingerprint"]},
                                                         {"accept", true}}));
  ASSERT_TRUE(set) << set.error();

  // Without autopilot no server starts.
  ASSERT_TRUE(run(args("hi")));
  // Writing this file is the first thing the server does, so its absence shows that no process was
  // launched, even though the config is already trusted.
  EXPECT_FALSE(fs::exists(pid_file));

  // One reply holds two calls: m1 goes to the configured server, m2 names a server that does not
  // exist.
  gw_.enqueue("/ai/complete",
              {.body =
                   R"({"content":"","toolCalls":[{"id":"m1","name":"mcp__srv__echo",)"
                   R"("arguments":"{}"},{"id":"m2","name":"mcp__nope__x","arguments":"{}"}]})"});
  gw_.enqueue("/ai/complete", {.body = completion("xong")});
  auto r = run(args("hi", true));
  ASSERT_TRUE(r) << r.error();
  std::vector<Value> results;
  for (const auto& e : agent_events())
    if (e["type"] == "tool_result")
      results.push_back(e);
  // Both calls are answered in call order. An unknown server yields a result text for the model to
  // read; it does not end the run.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], parse(R"({"type":"tool_result","id":"m1","result":"echo"})"));
  EXPECT_EQ(results[1]["result"], "MCP tool lỗi: mcp not found: server 'nope'");
  auto reqs = gw_.requests_to("/ai/complete");
  // Index 0 is the run without autopilot, 1 and 2 are the loop before and after the tool calls,
  // and 3 is the critic.
  ASSERT_EQ(reqs.size(), 4u);
  auto names = tool_names(reqs[1]);
  // Six built-in tools come first, then the server's three in the order it listed them: 6 + 3 = 9,
  // with echo at index 6 and big at 8.
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(names[5], "browser_console");
  EXPECT_EQ(names[6], "mcp__srv__echo");
  EXPECT_EQ(names[8], "mcp__srv__big");
  ASSERT_TRUE(fs::exists(pid_file));
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  // A failed read leaves 0 here, and kill() takes zero and negative values as process groups, so
  // the checks below need a real process id.
  ASSERT_GT(pid, 0);
  // The run stopped its server; the reaper collects it right after, so allow it a moment.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Signal 0 delivers nothing and just tests whether the process exists. An exited process still
  // exists until it has been reaped, hence the polling.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop also ends on its deadline, so the state is tested once more to tell a collected
  // process from a timeout.
  EXPECT_NE(::kill(pid, 0), 0);

  // A changed file is no longer trusted.
  fs::remove(pid_file);
  write_file(t_ / "ws/mcp.json", config.substr(0, config.size() - 3) + R"(,"x"]}}})");
  ASSERT_TRUE(run(args("hi", true)));
  reqs = gw_.requests_to("/ai/complete");
  EXPECT_EQ(tool_names(reqs.back() /* critic has no tools */).size(), 0u);
  // The request before the critic's is the loop's own, and six names mean the built-in tools
  // alone.
  EXPECT_EQ(tool_names(reqs[reqs.size() - 2]).size(), 6u);
  EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(AgentRunTest, UserServersInNameOrderAndToolErrors) {
  write_file(t_ / "server.py", kServer);
  // Servers in the user's own config run without any trust step. The file lists b before a, so
  // that an order by name can be told from an order by position.
  write_file(t_ / "home/.config/tarn/mcp.json",
             R"({"mcpServers":{"b":{"command":"python3","args":[")" + (t_ / "server.py").string() +
                 R"(",")" + (t_ / "b.pid").string() + R"("]},"a":{"command":"python3","args":[")" +
                 (t_ / "server.py").string() + R"(",")" + (t_ / "a.pid").string() + R"("]}}})");
  // The calls go to b first and a second, the reverse of the order in which the servers' tools are
  // offered.
  gw_.enqueue("/ai/complete",
              {.body = R"({"content":"","toolCalls":[{"id":"f","name":"mcp__b__fail",)"
                       R"("arguments":"{}"},{"id":"g","name":"mcp__a__big","arguments":"{}"}]})"});
  gw_.enqueue("/ai/complete", {.body = completion("xong")});
  auto r = run(args("hi", true));
  ASSERT_TRUE(r) << r.error();
  auto names = tool_names(gw_.requests_to("/ai/complete")[0]);
  // 6 built-in tools plus 3 from each server make 12: a takes indices 6 to 8 and b takes 9 to 11.
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names[6], "mcp__a__echo");
  EXPECT_EQ(names[9], "mcp__b__echo");
  std::vector<std::string> results;
  for (const auto& e : agent_events())
    if (e["type"] == "tool_result")
      results.push_back(e["result"].get<std::string>());
  ASSERT_EQ(results.size(), 2u);
  // The server marked this result with isError, so its text reaches the model behind a prefix that
  // says the tool reported an error.
  EXPECT_EQ(results[0], "MCP tool báo lỗi: bad");
  // The server sends 30000 characters; the first 24000 are kept and the cut marker is added after
  // them, so the result is slightly longer than the limit.
  EXPECT_EQ(results[1], std::string(24000, 'x') + "\n…(đã cắt bớt)");
}

TEST_F(AgentRunTest, TrustedWorkspaceServerReplacesTheUserServerOfTheSameName) {
  write_file(t_ / "server.py", kServer);
  // Both configs define a server a with the same script and differ just in the process id file, so
  // the file that appears tells which definition was started.
  auto config = [&](const char* pid) {
    return R"({"mcpServers":{"a":{"command":"python3","args":[")" + (t_ / "server.py").string() +
           R"(",")" + (t_ / pid).string() + R"("]}}})";
  };
  write_file(t_ / "home/.config/tarn/mcp.json", config("user.pid"));
  write_file(t_ / "ws/mcp.json", config("ws.pid"));
  auto status = d_.call("mcp_trust_status", Value(json::Object{{"root", root()}}));
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(d_.call("mcp_trust_set", Value(json::Object{{"root", root()},
                                                          {"fingerprint", (*status)["fingerprint"]},
                                                          {"accept", true}})));
  ASSERT_TRUE(run(args("hi", true)));
  // The trusted workspace entry wins, and the user's entry of the same name is not started at all.
  EXPECT_TRUE(fs::exists(t_ / "ws.pid"));
  EXPECT_FALSE(fs::exists(t_ / "user.pid"));
  // 6 + 3 = 9: the tools of a are offered once, not once per config.
  EXPECT_EQ(tool_names(gw_.requests_to("/ai/complete")[0]).size(), 9u);
}

} // namespace
} // namespace tarn::test
