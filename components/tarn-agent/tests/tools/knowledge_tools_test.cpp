// The semantic search, retrieval and web search tools: a real index with the stand-in embedding
// model, a real tarn.db with ingested documents, and the loopback gateway.
#include "tarn/agent/tools/knowledge_tools.hpp"

#include <gtest/gtest.h>

#include "../memory_support.hpp"
#include "fake_gateway.hpp"
#include "index_test_util.hpp"
#include "tarn/json/read.hpp"
#include "tarn/memory/documents.hpp"

namespace tarn::agent {
namespace {

namespace ms = memory;
using tarn::test::FakeGateway;
using tarn::test::FakeReply;

// Drives the semantic search, retrieve and web search tools through a ToolContext, adding one
// dependency at a time. Without its index, store or endpoint a tool gives a fixed answer that it
// is not ready; with them, the output is compared with the store's own ranking or the requests the
// fake gateway recorded. Gateway replies are queued before the call that uses them. Retrieve falls
// back to the store's order when the model's ranking is of no use, while web search puts its
// failures into the answer text.
const std::string kSemanticNotReady = "(semantic index ch\xC6\xB0\x61 s\xE1\xBA\xB5n s\xC3\xA0ng "
                                      "\xE2\x80\x94 d\xC3\xB9ng search_text)";
// Prefix of the failed web search answers. A hex escape takes in the hex digits that follow it, so
// in these strings a letter from a to f right after one is written as an escape too, like \x61 in
// the constant above.
const std::string kFailed = "t\xC3\xACm ki\xE1\xBA\xBFm th\xE1\xBA\xA5t b\xE1\xBA\xA1i: ";

TEST(ClampCount, Bounds) {
  // The second argument replaces an absent count and the third is the upper bound; a given 0 is
  // raised to 1, not replaced by the default.
  EXPECT_EQ(clamp_count(std::nullopt, 12, 50), 12u);
  EXPECT_EQ(clamp_count(0, 12, 50), 1u);
  EXPECT_EQ(clamp_count(7, 12, 50), 7u);
  EXPECT_EQ(clamp_count(500, 12, 50), 50u);
  EXPECT_EQ(clamp_count(21, 5, 20), 20u);
}

// ---- semantic_search ----

class SemanticSearch : public ::testing::Test {
protected:
  index::testing::TempDir ws;
  index::testing::TempDir data;
  // Reads data.path(), so data has to stay declared above it: members are initialised in
  // declaration order.
  index::testing::EnvOverride xdg{"XDG_DATA_HOME", data.path().string()};
  index::testing::EnvOverride hf_home{"HF_HOME", index::testing::test_model("tiny").string()};
  // A loopback address, so a model missing from HF_HOME is not fetched from the public hub.
  index::testing::EnvOverride endpoint{"HF_ENDPOINT", std::string("http://127.0.0.1:9")};
  std::shared_ptr<index::SemanticState> state = std::make_shared<index::SemanticState>();
};

TEST_F(SemanticSearch, NotReadyWithoutStateOrBuiltIndex) {
  ToolContext none(ws.path().string());
  EXPECT_EQ(semantic_search_tool(none, "alpha", std::nullopt).value(), kSemanticNotReady);
  ToolContext ctx(ws.path().string());
  ctx.semantic = std::make_shared<SemanticAccess>(SemanticAccess{state});
  EXPECT_EQ(semantic_search_tool(ctx, "alpha", std::nullopt).value(), kSemanticNotReady);
  ToolContext missing((ws / "missing").string());
  missing.semantic = ctx.semantic;
  EXPECT_EQ(semantic_search_tool(missing, "alpha", 3).value(), kSemanticNotReady);
  // A blank query is an error, unlike the cases above, where not being ready is an ordinary
  // answer.
  auto blank = semantic_search_tool(ctx, " \n", std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(),
            "semantic_search: thi\xE1\xBA\xBFu query (schema: {query, max_results?})");
  // The blank query is refused before readiness is asked.
  EXPECT_FALSE(semantic_search_tool(none, "", std::nullopt));
}

TEST_F(SemanticSearch, HitsOfABuiltIndex) {
  ws.write("src/lib.rs", "fn alpha() -> u32 {\n    1\n}\n\nfn beta() {}\n");
  ws.write("app/main.py", "def gamma():\n    return 2\n");
  // Opened through the same state that the context gets below, so the tool finds the index built
  // here.
  auto shared = index::open_workspace_index(*state, ws.path().string());
  ASSERT_TRUE(shared) << shared.error();
  ASSERT_TRUE((*shared)->index->build({}));
  ToolContext ctx(ws.path().string());
  ctx.semantic = std::make_shared<SemanticAccess>(SemanticAccess{state});
  auto out = semantic_search_tool(ctx, "alpha", 1);
  ASSERT_TRUE(out);
  // One hit: "path:start-end\nsnippet\n".
  const auto first_nl = out->find('\n');
  ASSERT_NE(first_nl, std::string::npos);
  const std::string head = out->substr(0, first_nl);
  // Either file may rank first: the tiny test model is not relied on for meaning, only for a
  // well-formed hit.
  EXPECT_TRUE(head.starts_with("src/lib.rs:") || head.starts_with("app/main.py:")) << *out;
  EXPECT_NE(head.find('-'), std::string::npos);
  EXPECT_TRUE(out->ends_with("\n"));
  auto many = semantic_search_tool(ctx, "alpha", 500);
  ASSERT_TRUE(many);
  EXPECT_GE(many->size(), out->size());
}

// ---- retrieve ----

class Retrieve : public ::testing::Test, public testing::MemoryFixture {
protected:
  // Each call makes a new client for the fake gateway. Setting this is not enough to have hits
  // reranked; sag_standard must be on as well.
  GatewayConfig gateway() {
    return {gw.url(), "key", "tok", "dev", "m", make_gateway_client(), nullptr};
  }
  FakeGateway gw;
};

TEST_F(Retrieve, NoStore) {
  ToolContext none("");
  none.sag_standard = true;
  EXPECT_EQ(retrieve_tool(none, "q", std::nullopt).value(),
            "b\xE1\xBB\x99 nh\xE1\xBB\x9B c\xE1\xBB\xA5\x63 b\xE1\xBB\x99 ch\xC6\xB0\x61 "
            "s\xE1\xBA\xB5n s\xC3\xA0ng");
}

TEST_F(Retrieve, RerankedByTheModelOnlyWhenAsked) {
  ms::sag_ingest_text(store(), "doc.md", "Alpha widget first.\n\nAlpha widget second.").value();
  memory().sag_standard = true;
  const auto plain = retrieve_tool(memory(), "alpha widget", std::nullopt).value();
  auto hits = ms::sag_retrieve(store(), "alpha widget", 5).value();
  // A single hit would not be reranked, so the later steps depend on the document giving two.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(plain, ms::format_sag_hits(hits));
  memory().sag_standard = false;
  EXPECT_EQ(retrieve_tool(memory(), "alpha widget", 5).value(), plain);

  memory().gateway = gateway();
  EXPECT_EQ(retrieve_tool(memory(), "alpha widget", 5).value(), plain);
  memory().sag_standard = true;
  // Flag without gateway, neither of them, and gateway without flag have been tried by now, and
  // none of these calls may have reached the model.
  EXPECT_TRUE(gw.requests_to("/ai/complete").empty());

  gw.enqueue("/ai/complete", {.body = R"({"content":"Order: [1, 0] done"})"});
  const auto reranked = retrieve_tool(memory(), "alpha widget", 5).value();
  // The array [1, 0] is picked out of the surrounding prose and swaps the two hits.
  EXPECT_EQ(reranked, ms::format_sag_hits({hits[1], hits[0]}));
  auto sent = gw.requests_to("/ai/complete");
  ASSERT_EQ(sent.size(), 1u);
  auto body = json::parse(sent[0].body).value();
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"].get<std::string>(), "user");
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>(), rerank_prompt("alpha widget", hits));
  EXPECT_FALSE(body.contains("tools"));

  // A reply that is not an array of indices, and a failing gateway, keep the store's order.
  gw.enqueue("/ai/complete", {.body = R"({"content":"[\"1\", 0]"})"});
  // "1" is a string, so the whole list is refused and the valid 0 beside it is not used either.
  EXPECT_EQ(retrieve_tool(memory(), "alpha widget", 5).value(), plain);
  gw.enqueue("/ai/complete", {.status = 500, .body = "down"});
  EXPECT_EQ(retrieve_tool(memory(), "alpha widget", 5).value(), plain);
}

TEST_F(Retrieve, OneHitNeverAsksTheModel) {
  ms::sag_ingest_text(store(), "doc.md", "Lonely paragraph about zebras.").value();
  memory().gateway = gateway();
  memory().sag_standard = true;
  // A count of 0 still returns one hit, and one hit has no order to improve, so no reply is
  // queued.
  auto out = retrieve_tool(memory(), "zebras", 0).value();
  EXPECT_NE(out.find("zebras"), std::string::npos);
  EXPECT_TRUE(gw.requests_to("/ai/complete").empty());
}

TEST_F(Retrieve, StoreErrorIsTheFailure) {
  // With the table gone the query fails, and unlike a gateway failure this reaches the caller as
  // an error.
  sql("DROP TABLE sag_events");
  auto r = retrieve_tool(memory(), "x", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("db: ")) << r.error();
}

TEST(RerankPrompt, ListsTheFirst200CharactersOfEachSummary) {
  // 250 characters, of which the prompt keeps 200. Hits are numbered from 0 there, matching the
  // indices expected in the model's reply.
  ms::SagHit a{.summary = std::string(250, 'a')};
  ms::SagHit b{.summary = "b"};
  EXPECT_EQ(rerank_prompt("q?", {a, b}),
            "C\xC3\xA2u h\xE1\xBB\x8Fi: q?\n\nC\xC3\xA1\x63 \xC4\x91o\xE1\xBA\xA1n \xE1\xBB\xA9ng "
            "vi\xC3\xAAn:\n[0] " +
                std::string(200, 'a') +
                "\n[1] b\n\nS\xE1\xBA\xAFp x\xE1\xBA\xBFp l\xE1\xBA\xA1i theo \xC4\x91\xE1\xBB\x99 "
                "li\xC3\xAAn quan gi\xE1\xBA\xA3m d\xE1\xBA\xA7n. CH\xE1\xBB\x88 tr\xE1\xBA\xA3 "
                "v\xE1\xBB\x81 m\xE1\xBA\xA3ng JSON c\xC3\xA1\x63 s\xE1\xBB\x91 ch\xE1\xBB\x89 "
                "m\xE1\xBB\xA5\x63 (v\xC3\xAD d\xE1\xBB\xA5 [2,0,1]), kh\xC3\xB4ng gi\xE1\xBA\xA3i "
                "th\xC3\xAD\x63h.");
}

// ---- web_search ----

class WebSearch : public ::testing::Test {
protected:
  // Fills in the fixture's ctx and returns that same object, so a change made through the
  // reference is seen by the tool. Tests that wait for a stall pass a shorter idle time.
  ToolContext& endpoint(std::chrono::milliseconds idle = kWebSearchIdleTimeout) {
    ctx.web_search = WebSearchEndpoint{gw.url(), "key", "tok", "dev", make_gateway_client(idle)};
    return ctx;
  }
  FakeGateway gw;
  ToolContext ctx{""};
};

TEST_F(WebSearch, NotReadyWithoutEndpoint) {
  EXPECT_EQ(web_search_tool(ctx, "q"),
            "t\xC3\xACm ki\xE1\xBA\xBFm web ch\xC6\xB0\x61 s\xE1\xBA\xB5n s\xC3\xA0ng");
}

TEST_F(WebSearch, PostsTheQueryWithTheThreeHeaders) {
  gw.enqueue("/ai/search",
             {.body = R"({"results":[{"title":"T1","url":"https://a/","snippet":"s1"},)"
                      R"({"url":"https://b/"}],"extra":1})"});
  auto& e = endpoint();
  // The second result has neither title nor snippet: absent fields become empty text, and the
  // unknown field extra is ignored.
  EXPECT_EQ(web_search_tool(e, "c\xC3\xA1 \"x\""),
            "1. T1 \xE2\x80\x94 https://a/\n   s1\n2.  \xE2\x80\x94 https://b/\n   ");
  auto sent = gw.requests_to("/ai/search");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The quotes are escaped for JSON, while the accented letter goes out as raw UTF-8.
  EXPECT_EQ(sent[0].body, "{\"query\":\"c\xC3\xA1 \\\"x\\\"\"}");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer key");
  EXPECT_EQ(sent[0].header("X-Tarn-Token"), "tok");
  EXPECT_EQ(sent[0].header("X-Device-Id"), "dev");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  gw.enqueue("/ai/search", {.body = R"({"results":[]})"});
  EXPECT_EQ(web_search_tool(e, "q"), "kh\xC3\xB4ng c\xC3\xB3 k\xE1\xBA\xBFt qu\xE1\xBA\xA3");
}

TEST_F(WebSearch, EveryProblemIsAFailedSearchAnswer) {
  auto& e = endpoint(std::chrono::milliseconds(300));
  gw.enqueue("/ai/search", {.status = 503, .body = "busy"});
  EXPECT_EQ(web_search_tool(e, "q"), kFailed + "503 Service Unavailable");
  // The redirect is reported as a failure and not followed.
  gw.enqueue("/ai/search", {.status = 302, .headers = {{"Location", "/elsewhere"}}});
  EXPECT_EQ(web_search_tool(e, "q"), kFailed + "302 Found");
  gw.enqueue("/ai/search", {.status = 599, .body = ""});
  EXPECT_EQ(web_search_tool(e, "q"), kFailed + "599 <unknown status code>");
  // An absent title is accepted in the test above, but a null one is not; text after a complete
  // JSON document also spoils the reply.
  for (std::string body : {"not json", R"({"items":[]})", R"({"results":[{"title":null}]})",
                           R"({"results":[]} trailing)"}) {
    gw.enqueue("/ai/search", {.body = body});
    EXPECT_EQ(web_search_tool(e, "q"), kFailed + "error decoding response body") << body;
  }
  // One byte more than 32 MiB, reported like a body that cannot be decoded.
  gw.enqueue("/ai/search", {.oversize = (32u << 20) + 1});
  EXPECT_EQ(web_search_tool(e, "q"), kFailed + "error decoding response body");
  gw.enqueue("/ai/search", {.body = R"({"results":[]})", .stall = true, .stall_after = 3});
  // The 300 ms idle time ends this call. Its wording is left open: the answer needs the prefix and
  // some reason after it.
  const auto stalled = web_search_tool(e, "q");
  EXPECT_TRUE(stalled.starts_with(kFailed)) << stalled;
  EXPECT_NE(stalled, kFailed);
}

TEST_F(WebSearch, CredentialsNeverGoOverPlainHttpToOtherHosts) {
  auto& e = endpoint();
  // The top-level name invalid is reserved and belongs to no real host. Plain http to the loopback
  // gateway is accepted in the tests above, so the host makes the difference.
  e.web_search->base_url = "http://example.invalid";
  EXPECT_EQ(web_search_tool(e, "q"),
            kFailed + "refusing to send credentials over plain http to example.invalid");
}

TEST(WebSearchEndpoint, OwnClientWithTheSameCredentials) {
  GatewayConfig g{"https://g.example", "k", "t", "d", "m", make_gateway_client(), nullptr};
  auto e = make_web_search_endpoint(g);
  EXPECT_EQ(e.base_url, g.gateway_url);
  EXPECT_EQ(e.access_key, "k");
  ASSERT_TRUE(e.client);
  // Compares the pointers: the endpoint copies the credentials but must not share the chat
  // gateway's client.
  EXPECT_NE(e.client, g.client);
}

} // namespace
} // namespace tarn::agent
