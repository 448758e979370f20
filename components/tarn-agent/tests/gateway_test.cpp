// The completion client over real HTTP against the loopback gateway.
#include "tarn/agent/gateway.hpp"

#include <gtest/gtest.h>

#include "fake_gateway.hpp"

namespace tarn::agent {
namespace {

using test::FakeGateway;
using test::FakeReply;

// Exercises the completion client in two ways: the ChatRequest tests call the builders and checks
// directly, while the GatewayTest tests queue replies on a loopback gateway and send a one-message
// chat through agent_chat_request. Replies are used up in queue order, so the complete() calls in
// a test must line up with its enqueue() calls. config() points at the fixture's own gateway and
// makes a new client with the given idle timeout; tests then change single fields, such as cancel
// or gateway_url. Failures come back as plain strings, which the tests compare or search.
class GatewayTest : public ::testing::Test {
protected:
  GatewayConfig config(std::chrono::milliseconds idle = kCompletionIdleTimeout) {
    return {gw_.url(), "key", "tok", "dev", "m", make_gateway_client(idle), nullptr};
  }
  std::expected<CompleteResponse, std::string> complete(const GatewayConfig& c) {
    return agent_chat_request(c, {{Role::user, "hi", {}, std::nullopt}}, {});
  }
  FakeGateway gw_;
};

TEST(ChatRequest, BodyLayout) {
  const std::vector<Message> conv{
      {Role::system, "s", {}, std::nullopt},
      {Role::user, "u", {}, std::nullopt},
      {Role::assistant, "", {{"c1", "read", R"({"path":"a"})"}, {"c2", "ls", "{}"}}, std::nullopt},
      {Role::tool, "ok", {}, "c1"},
      {Role::tool, "ok2", {}, std::string()},
  };
  // Tool arguments travel as a JSON string inside the JSON, hence the escaped quotes. An empty
  // call id is left out of the last message, whereas the assistant's empty content is still
  // written.
  EXPECT_EQ(
      write_chat_request(build_chat_request("m", conv, {})),
      R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"},)"
      R"({"role":"assistant","content":"","toolCalls":[{"id":"c1","name":"read","arguments":)"
      R"("{\"path\":\"a\"}"},{"id":"c2","name":"ls","arguments":"{}"}]},)"
      R"({"role":"tool","content":"ok","toolCallId":"c1"},{"role":"tool","content":"ok2"}]})");
  // A null schema drops the parameters member, but an empty description is kept. The tools member
  // itself is absent from the text above, where the list was empty.
  const std::vector<ToolSchema> tools{{"a", "", nullptr},
                                      {"b", "d", *json::parse(R"({"type":"object"})")}};
  EXPECT_EQ(write_chat_request(build_chat_request("m", {}, tools)),
            R"({"model":"m","messages":[],"tools":[{"name":"a","description":""},)"
            R"({"name":"b","description":"d","parameters":{"type":"object"}}]})");
}

TEST(ChatRequest, StatusTextsAndSlashes) {
  EXPECT_EQ(gateway_status_error(502, "oops"), "gateway 502 Bad Gateway: oops");
  EXPECT_EQ(gateway_status_error(401, "no"), "gateway 401 Unauthorized: no");
  // 599 has no standard reason phrase, so a placeholder stands in for it. With an empty body the
  // colon and the space remain.
  EXPECT_EQ(gateway_status_error(599, ""), "gateway 599 <unknown status code>: ");
  EXPECT_EQ(strip_trailing_slashes("https://g.example//"), "https://g.example");
  EXPECT_EQ(strip_trailing_slashes("https://g.example"), "https://g.example");
}

TEST(ChatRequest, HeaderValuesAndTargetsAreCheckedBeforeSending) {
  GatewayConfig c{"https://g.example", "k", "t", "d", "m", nullptr, nullptr};
  // Line breaks, NUL, DEL and 0x1f must all be refused. The explicit length of 3 keeps the NUL
  // inside the string; built from the literal alone, the value would end after the first letter.
  const std::vector<std::string> bad_values{"a\nb", "a\rb", "a\x7f", std::string("a\0b", 3),
                                            "\x1f"};
  for (const auto& bad : bad_values) {
    c.access_key = bad;
    EXPECT_EQ(gateway_post(c, "/ai/complete", "{}").error,
              "invalid HTTP header value for Authorization");
  }
  // Tab passes although it is a control character, so the check can't simply refuse all bytes
  // below 0x20. The assignment also clears the last bad value before the device id gets its turn.
  c.access_key = "with\ttab";
  EXPECT_FALSE(gateway_post(c, "/ai/complete", "{}").error);
  c.device_id = "x\n";
  EXPECT_EQ(gateway_post(c, "/ai/complete", "{}").error,
            "invalid HTTP header value for X-Device-Id");
  // Back to a valid id, so that an error from here on comes from the URL.
  c.device_id = "d";
  struct Target {
    const char* url;
    const char* error; // "" when allowed
  } targets[] = {
      {"http://127.0.0.1:9", ""},
      {"http://127.8.0.1:9", ""},
      {"http://[::1]:9", ""},
      {"http://localhost:9", ""},
      {"https://g.example", ""},
      {"http://g.example", "refusing to send credentials over plain http to g.example"},
      {"http://10.0.0.1", "refusing to send credentials over plain http to 10.0.0.1"},
      {"ftp://g.example", "unsupported URL scheme: ftp"},
      // A backslash ends the host: the first is a loopback gateway, the second is not.
      {"http://127.0.0.1\\@g.example:9", ""},
      {"http://localhost\\@g.example:9", ""},
      {"http://g.example\\@127.0.0.1:9",
       "refusing to send credentials over plain http to g.example"},
      // A host libcurl would not read as we do.
      {"https://g{x}.example", "refusing to send credentials over plain http to g{x}.example"},
  };
  for (const auto& t : targets) {
    c.gateway_url = t.url;
    auto p = gateway_post(c, "/ai/complete", "{}");
    // value_or turns "no error" into the empty string that the table uses for allowed targets.
    EXPECT_EQ(p.error.value_or(""), t.error) << t.url;
  }
  // The address sent is the address checked, as our parser writes it.
  c.gateway_url = "http://127.0.0.1\\@g.example:9";
  EXPECT_EQ(gateway_post(c, "/ai/complete", "{}").request.url,
            "http://127.0.0.1/@g.example:9/ai/complete");
}

TEST_F(GatewayTest, ReadsAnswersAndReportsStatuses) {
  // The unknown member x, null at that, must not make the answer fail.
  gw_.enqueue("/ai/complete",
              {.body = R"({"content":"c","toolCalls":[{"id":"1","name":"n",)"
                       R"("arguments":"{}"}],"usage":{"totalTokens":3},"x":null})"});
  gw_.enqueue("/ai/complete", {.status = 502, .body = "oops", .content_type = "text/plain"});
  // The byte 0xff can't occur in UTF-8, so the error text is expected to hold the replacement
  // character, EF BF BD, in its place.
  gw_.enqueue("/ai/complete", {.status = 500, .body = "bad \xff", .content_type = "text/plain"});
  // The redirect is reported as a status and not followed, which the count for /elsewhere confirms
  // at the end.
  gw_.enqueue("/ai/complete", {.status = 302, .body = "", .headers = {{"Location", "/elsewhere"}}});
  // The last three replies fail in different ways but share one error text: null where a string is
  // needed, text after the JSON value, and a body cut after 10 of 100 bytes.
  gw_.enqueue("/ai/complete", {.body = R"({"content":null})"});
  gw_.enqueue("/ai/complete", {.body = R"({"content":"a"} trailing)"});
  gw_.enqueue("/ai/complete", {.body = std::string(100, 'x'), .cut_at = 10});
  auto c = config();
  auto ok = complete(c);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->content, "c");
  EXPECT_EQ(ok->tool_calls, (std::vector<WireToolCall>{{"1", "n", "{}"}}));
  EXPECT_EQ(ok->usage.total_tokens, 3);
  EXPECT_EQ(complete(c).error(), "gateway 502 Bad Gateway: oops");
  EXPECT_EQ(complete(c).error(), "gateway 500 Internal Server Error: bad \xef\xbf\xbd");
  EXPECT_EQ(complete(c).error(), "gateway 302 Found: ");
  EXPECT_EQ(complete(c).error(), "error decoding response body");
  EXPECT_EQ(complete(c).error(), "error decoding response body");
  EXPECT_EQ(complete(c).error(), "error decoding response body");
  EXPECT_EQ(gw_.requests_to("/elsewhere").size(), 0u);
}

TEST_F(GatewayTest, OversizedAnswersAreUndecodable) {
  // Both bodies are 40 MiB. The second reply gives no length, so the client has to notice the size
  // while it reads and can't rely on a header.
  gw_.enqueue("/ai/complete", {.oversize = std::uint64_t{40} << 20});
  gw_.enqueue("/ai/complete", {.oversize = std::uint64_t{40} << 20, .no_length = true});
  auto c = config();
  EXPECT_EQ(complete(c).error(), "error decoding response body");
  EXPECT_EQ(complete(c).error(), "error decoding response body");
}

TEST_F(GatewayTest, StalledGatewayEndsByTheIdleTimeout) {
  // The gateway stalls in two places: five bytes into the body, which counts as a decoding error,
  // and before the head, which gives the "too slow" text. The 60 second delay is far above the 300
  // ms timeout, so the reply can't win the race.
  gw_.enqueue("/ai/complete", {.body = R"({"content":"late"})", .stall = true, .stall_after = 5});
  gw_.enqueue("/ai/complete", {.body = "{}", .delay = std::chrono::seconds(60)});
  auto c = config(std::chrono::milliseconds(300));
  auto mid_body = complete(c);
  ASSERT_FALSE(mid_body);
  EXPECT_EQ(mid_body.error(), "error decoding response body");
  auto before_head = complete(c);
  ASSERT_FALSE(before_head);
  EXPECT_NE(before_head.error().find("too slow"), std::string::npos) << before_head.error();
}

TEST_F(GatewayTest, CancelAbortsAWaitingRequest) {
  gw_.enqueue("/ai/complete", {.delay = std::chrono::seconds(30)});
  auto c = config();
  c.cancel = std::make_shared<std::atomic<bool>>(false);
  // The lambda holds its own shared_ptr to the flag. The 200 ms pause gives the request time to be
  // under way before the flag flips.
  std::thread stopper([flag = c.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flag->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = complete(c);
  // Join before the assertions: a failed ASSERT leaves the test at once, and destroying a thread
  // that is still joinable ends the whole program.
  stopper.join();
  ASSERT_FALSE(r);
  // Ten seconds is a loose bound for slow machines, yet well below the 30 second delay, so passing
  // shows that the call did not wait for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(GatewayTest, ConnectionRefusedIsTheTransportText) {
  auto c = config();
  // The test counts on nothing listening on port 1, so the connection fails before any HTTP is
  // spoken.
  c.gateway_url = "http://127.0.0.1:1";
  auto r = complete(c);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // The value "key" comes from config() and must not turn up in the error text.
  EXPECT_EQ(r.error().find("key"), std::string::npos);
}

} // namespace
} // namespace tarn::agent
