// The agent's search, knowledge, web and memory tools as workflow tool nodes through the headless
// driver. A workflow run's tool context has no memory store, semantic state or web endpoint, so
// those tools answer their not-ready texts.
#include <gtest/gtest.h>

#include "driver.hpp"
#include "fake_gateway.hpp"
#include "tarn/json/read.hpp"

namespace tarn::test {
namespace {

const std::string kCut = "\n\xE2\x80\xA6(\xC4\x91\xC3\xA3 c\xE1\xBA\xAFt b\xE1\xBB\x9Bt)";
// A hex escape swallows all hex digits that follow it, so a letter c or a directly after one is
// itself written as an escape. Typing it plainly would change the bytes or fail to compile.
const std::string kMemoryNotReady =
    "b\xE1\xBB\x99 nh\xE1\xBB\x9B c\xE1\xBB\xA5\x63 b\xE1\xBB\x99 ch\xC6\xB0\x61 s\xE1\xBA\xB5n "
    "s\xC3\xA0ng";

// The arguments are kept as text and parsed in run(), where value() throws if the text is not
// valid JSON.
struct Node {
  std::string tool;
  std::string arguments; // JSON object text
};

// The driver, gateway and workspace are shared by all nodes of a test, so a test writes its files
// first and then runs its tool calls in one batch.
class AgentSearchToolsTest : public ::testing::Test {
protected:
  // Runs the nodes one after another in one workflow; the outputs in node order.
  std::vector<std::string> run(const std::vector<Node>& nodes) {
    // Order is forced by a chain of edges: for three nodes these are n0 to n1 and n1 to n2. The
    // first node has no predecessor, so it gets no edge.
    json::Array list, edges;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const std::string id = "n" + std::to_string(i);
      list.push_back(json::Object{
          {"id", id},
          {"kind", "tool"},
          {"config", json::Object{{"name", nodes[i].tool},
                                  {"arguments", json::parse(nodes[i].arguments).value()}}}});
      if (i)
        edges.push_back(json::Object{{"from", "n" + std::to_string(i - 1)}, {"to", id}});
    }
    json::Value wf =
        json::Object{{"id", "tools"}, {"name", "Tools"}, {"nodes", list}, {"edges", edges}};
    // workflow_run looks the workflow up by its id, so it has to be saved first, and workflowId
    // below must match the id used here.
    auto saved = d_.call("workflow_save", json::Object{{"workflow", wf}});
    EXPECT_TRUE(saved) << saved.error();
    json::Value args =
        json::Object{{"gatewayUrl", gw_.url()}, {"accessKey", "key"}, {"userToken", "tok"},
                     {"deviceId", "dev"},       {"model", "m1"},      {"workspaceRoot", root()},
                     {"workflowId", "tools"}};
    auto r = d_.call("workflow_run", json::Object{{"args", args}});
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> out;
    if (r)
      for (const auto& n : (*r)["node_results"])
        out.push_back(n["output"].get<std::string>());
    // A wrong number of results is reported here, and the resize then pads with empty strings, so
    // the tests can index by node without running past the end.
    EXPECT_EQ(out.size(), nodes.size());
    out.resize(nodes.size());
    return out;
  }
  // The jail message prints the resolved root, so the expected text needs the canonical path in
  // case the temporary directory is reached through a link.
  std::string root() const { return std::filesystem::canonical(ws_.path()).string(); }

  FakeGateway gw_;
  TempDir ws_;
  Driver d_;
};

TEST_F(AgentSearchToolsTest, TextSearches) {
  // The three lines differ in indentation, line ending and case, and "axb" matches just when the
  // dot is a regex wildcard.
  write_file(ws_ / "a.txt", "  a.b\r\n\taxb\nA.B\n");
  write_file(ws_ / "src" / "foo.ts", "export class Foo {}\nclass FooBar {}\n");
  std::string many;
  // 250 hits exceed the limit of 200 lines.
  for (int i = 1; i <= 250; ++i)
    many += "hitline " + std::to_string(i) + "\n";
  write_file(ws_ / "many" / "m.txt", many);
  // 150 lines stay below the 200-line limit, but at 210 bytes each they come to 31500 bytes, so
  // here the size limit has to act.
  std::string wide;
  for (int i = 0; i < 150; ++i)
    wide += "wideword " + std::string(200, 'x') + "\n";
  write_file(ws_ / "wide" / "w.txt", wide);

  auto out = run({
      {"search_text", R"({"pattern":"a.b"})"},
      {"search_text", R"({"pattern":"a.b","isRegex":true})"},
      {"search_text", R"({"pattern":"A.B","caseSensitive":"true"})"},
      {"search_text", R"({"pattern":"hitline"})"},
      {"search_text", R"({"pattern":"wideword"})"},
      {"find_symbol", R"({"name":"Foo","lang":".TS"})"},
      {"find_symbol", R"({})"},
      {"find_symbol", R"({"symbol":"X"})"},
      {"find_references", R"({"name":"Foo","path":"../outside"})"},
      {"search_text", R"({"pattern":"(","isRegex":true})"},
      {"search_text", R"({"pattern":"A.B","caseSensitive":true})"},
  });
  EXPECT_EQ(out[0], "a.txt:1: a.b\na.txt:3: A.B\n");
  EXPECT_EQ(out[1], "a.txt:1: a.b\na.txt:2: axb\na.txt:3: A.B\n");
  EXPECT_EQ(out[2], "a.txt:1: a.b\na.txt:3: A.B\n");
  EXPECT_EQ(std::count(out[3].begin(), out[3].end(), '\n'), 200);
  EXPECT_TRUE(out[3].starts_with("many/m.txt:1: hitline 1\n"));
  EXPECT_TRUE(out[3].ends_with("many/m.txt:200: hitline 200\n"));
  EXPECT_TRUE(out[4].ends_with(kCut));
  EXPECT_LE(out[4].size(), 24000u + kCut.size());
  // The whole name must match, which leaves FooBar out. The lang filter accepts ".TS" for a .ts
  // file, so the dot and the letter case do not matter.
  EXPECT_EQ(out[5], "src/foo.ts:1: export class Foo {}\n");
  EXPECT_EQ(out[6], "find_symbol: thi\xE1\xBA\xBFu name");
  // The node passed symbol instead of name, and the answer quotes X, so both spellings of the
  // parameter are accepted. Finding nothing is a normal answer with a hint, not an error.
  EXPECT_EQ(out[7],
            "(kh\xC3\xB4ng th\xE1\xBA\xA5y khai b\xC3\xA1o \"X\" \xE2\x80\x94 th\xE1\xBB\xAD "
            "search_text n\xE1\xBA\xBFu symbol sinh \xC4\x91\xE1\xBB\x99ng/macro)");
  EXPECT_EQ(out[8], "error: JAIL: ../outside n\xE1\xBA\xB1m ngo\xC3\xA0i workspace " + root() +
                        " \xE2\x80\x94 tool ch\xE1\xBB\x89 \xC4\x91\xC6\xB0\xE1\xBB\xA3\x63 "
                        "ch\xE1\xBA\xA1m file trong workspace.");
  // An unclosed group is an invalid regex; it has to fail as an error and not look like a search
  // without hits. The rest of the message is left open.
  EXPECT_TRUE(out[9].starts_with("error: ")) << out[9];
  EXPECT_EQ(out[10], "a.txt:3: A.B\n");
}

TEST_F(AgentSearchToolsTest, KnowledgeAndMemoryToolsAreNotReadyInWorkflows) {
  auto out = run({
      {"semantic_search", R"({"query":"parser"})"},
      {"semantic_search", R"({"query":"  "})"},
      {"retrieve", R"({"query":"x"})"},
      {"recap", R"({})"},
      {"recall", R"({"query":"x","limit":-1})"},
      {"memory_control", R"({"op":"list"})"},
      {"retain", R"({"content":"   "})"},
      {"retain", R"({"content":"fact"})"},
      {"web_search", R"({"query":"x"})"},
  });
  EXPECT_EQ(out[0], "(semantic index ch\xC6\xB0\x61 s\xE1\xBA\xB5n s\xC3\xA0ng \xE2\x80\x94 "
                    "d\xC3\xB9ng search_text)");
  // A blank query is rejected before the index is looked at, so it gets the schema error instead
  // of the not-ready text.
  EXPECT_EQ(out[1],
            "error: semantic_search: thi\xE1\xBA\xBFu query (schema: {query, max_results?})");
  for (int i : {2, 3, 4, 5, 7})
    EXPECT_EQ(out[i], kMemoryNotReady) << i;
  // Blank content is likewise turned down before the store is needed, whereas node 7 with real
  // content gets the not-ready text.
  EXPECT_EQ(out[6], "n\xE1\xBB\x99i dung r\xE1\xBB\x97ng \xE2\x80\x94 kh\xC3\xB4ng l\xC6\xB0u");
  EXPECT_EQ(out[8], "t\xC3\xACm ki\xE1\xBA\xBFm web ch\xC6\xB0\x61 s\xE1\xBA\xB5n s\xC3\xA0ng");
  // None of these answers may cost a request to the gateway.
  EXPECT_EQ(gw_.request_count(), 0u);
}

} // namespace
} // namespace tarn::test
