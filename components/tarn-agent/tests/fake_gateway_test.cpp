// The loopback gateway stand-in that the agent tests (and later download tests) rely on.
#include "fake_gateway.hpp"

#include <gtest/gtest.h>

#include "tarn/http/client.hpp"

namespace tarn::test {
namespace {

// Drives the loopback gateway with the real HTTP client: the tests queue or serve replies by path,
// send requests to gw.url(), and check what the client received against what the gateway was told
// to send and what it recorded. A reply has to be queued before the request that is to get it. The
// idle timeout of 300 ms is kept short so that the stalled reply fails soon instead of holding up
// the test.
std::shared_ptr<http::Client> client() {
  http::ClientOptions o;
  o.idle_timeout = std::chrono::milliseconds(300);
  return *http::Client::create(o);
}

TEST(FakeGateway, RecordsRequestsAndAnswersFromTheScript) {
  FakeGateway gw;
  gw.enqueue("/ai/complete", {.status = 502, .body = "oops", .content_type = "text/plain"});
  auto c = client();
  http::Request req{.method = "POST",
                    .url = gw.url() + "/ai/complete",
                    .headers = {{"B-Second", "2"}, {"A-First", "1"}},
                    .body = "{\"x\":1}"};
  auto first = c->send(req);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->head.status, 502);
  EXPECT_EQ(first->body, "oops");
  // The one queued reply is spent by now, so the same request falls back to the gateway's default
  // completion.
  auto second = c->send(req);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->head.status, 200);
  EXPECT_EQ(second->body, FakeGateway::default_completion().body);
  auto got = gw.requests_to("/ai/complete");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, "{\"x\":1}");
  auto names = got[0].header_names();
  auto b = std::find(names.begin(), names.end(), "B-Second");
  auto a = std::find(names.begin(), names.end(), "A-First");
  ASSERT_TRUE(b != names.end() && a != names.end());
  // The recorded names must keep the order of sending. The names are chosen so that a sorted
  // container would put A-First in front and fail here.
  EXPECT_LT(b, a);
}

TEST(FakeGateway, ServesRangesAndBrokenBodies) {
  FakeGateway gw;
  gw.serve_file("/dl/model.bin", "0123456789");
  gw.enqueue("/cut", {.body = std::string(100, 'a'), .cut_at = 10});
  gw.enqueue("/stall", {.body = "{}", .stall = true});
  gw.enqueue("/big", {.oversize = 3 << 20});
  auto c = client();
  // An open-ended range: offset 4 to the end of ten bytes gives six, and the header says 4-9
  // because the last index is inclusive.
  auto part = c->send({.url = gw.url() + "/dl/model.bin", .headers = {{"Range", "bytes=4-"}}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->head.status, 206);
  EXPECT_EQ(part->body, "456789");
  EXPECT_EQ(part->head.header("Content-Range"), "bytes 4-9/10");
  // Offset 20 lies past the ten bytes. The send itself still succeeds, as a 416 is an answer and
  // not a transport error.
  auto bad = c->send({.url = gw.url() + "/dl/model.bin", .headers = {{"Range", "bytes=20-"}}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->head.status, 416);
  // Only 10 of the 100 bytes arrive, and the client has to report that as an error rather than
  // return a partial body.
  EXPECT_FALSE(c->send({.url = gw.url() + "/cut"}));
  auto stalled = c->send({.url = gw.url() + "/stall"});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, http::Error::Kind::timeout);
  auto big = c->send({.url = gw.url() + "/big"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 3u << 20);
  EXPECT_EQ(gw.requests_to("/ai/search").size(), 0u);
  EXPECT_EQ(c->send({.url = gw.url() + "/ai/models"})->head.status, 200);
}

} // namespace
} // namespace tarn::test
