// Proxy and fetch commands against real HTTP and HTTPS servers on 198.51.100.7, under host names
// of a private /etc/hosts; other names there resolve to blocked addresses to prove that the guard
// checks what a name resolves to, not the name.
#include <gtest/gtest.h>

#include <filesystem>

#include "driver.hpp"
#include "tarn/json/read.hpp"
#include "test_http_server.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

const char* const kLoopback = "requests to loopback/unspecified addresses are blocked";

// One HTTP and one HTTPS server share a folder and a log, so a test can switch scheme within a
// redirect and still read all requests in one place.
class ProxyTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* netns = std::getenv("TARN_NETNS_DIR");
    if (!netns)
      GTEST_SKIP() << "needs tests/support/netns_run.sh";
    // Written before the servers start, as the five-byte body that several tests fetch.
    write_file(root_ / "five.txt", "hello");
    const auto log = root_.path() / "requests.jsonl";
    // Held by pointer because the servers may start only after the skip check has passed.
    http_ = std::make_unique<TestHttpServer>(
        HttpServerOptions{.bind = "198.51.100.7", .port = 80, .root = root_.path(), .log = log});
    https_ =
        std::make_unique<TestHttpServer>(HttpServerOptions{.bind = "198.51.100.7",
                                                           .port = 443,
                                                           .root = root_.path(),
                                                           .log = log,
                                                           .cert = fs::path(netns) / "server.crt",
                                                           .key = fs::path(netns) / "server.key"});
  }
  // The requests the servers saw, oldest first.
  std::vector<json::Value> requests() {
    std::vector<json::Value> out;
    std::istringstream in(read_file(root_ / "requests.jsonl"));
    std::string line;
    // Each line must be valid JSON, since the parse result is dereferenced unchecked.
    while (std::getline(in, line))
      out.push_back(*json::parse(line));
    return out;
  }
  // Gives the first value under exactly this spelling of the name. An absent header is nullopt,
  // which keeps it apart from one sent with an empty value.
  static std::optional<std::string> header(const json::Value& request, const std::string& name) {
    for (const auto& h : request["headers"])
      if (h[0].get<std::string>() == name)
        return h[1].get<std::string>();
    return std::nullopt;
  }

  // Declared first, so the folder outlives the servers and the driver, which are destroyed before
  // it.
  TempDir root_;
  Driver d_;
  std::unique_ptr<TestHttpServer> http_, https_;
};

TEST_F(ProxyTest, FetchBodiesAsTextAndBytes) {
  auto text =
      d_.call("fetch_url_text", json::Object{{"url", "http://files.example.test/five.txt"}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello");
  auto bytes = d_.call("fetch_url", json::Object{{"url", "https://files.example.test/latin1"}});
  ASSERT_TRUE(bytes) << bytes.error();
  // The bytes come back as an array of numbers, so a body that is not UTF-8 survives.
  EXPECT_EQ(*bytes, json::Value::parse("[99,97,102,233]"));
  auto bad = d_.call("fetch_url_text", json::Object{{"url", "https://files.example.test/latin1"}});
  ASSERT_FALSE(bad);
  // Byte 233 (0xE9) opens a three-byte UTF-8 sequence, but the body ends there. The text form
  // therefore fails at index 3, after the three valid letters.
  EXPECT_EQ(bad.error(), "invalid UTF-8: incomplete utf-8 byte sequence from index 3");
  auto empty = d_.call("fetch_url", json::Object{{"url", "http://files.example.test/bytes/0"}});
  ASSERT_TRUE(empty);
  // An empty body is an empty array, not null or an error.
  EXPECT_EQ(*empty, json::Value::array());
}

// The last case differs from the others: the name has no address at all, so the error comes from
// resolving and carries the "fetch failed: " prefix.
TEST_F(ProxyTest, NamesResolvingToBlockedAddressesAreRefused) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"http://loopback.test/", kLoopback},
      {"http://loopback6.test/", kLoopback},
      {"http://mapped.test/", kLoopback},
      {"http://private.test/", "requests to private/link-local addresses are blocked"},
      {"http://unknown.test/", "fetch failed: could not resolve host: unknown.test"},
  };
  for (const auto& c : cases) {
    auto r = d_.call("fetch_url_text", json::Object{{"url", c.url}});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(ProxyTest, RedirectIntoABlockedAddressIsNotFollowed) {
  auto r =
      d_.call("proxy_request",
              json::Object{{"url", "https://marketplace.orvane.dev/redirect?to=http://127.0.0.1/"},
                           {"method", "GET"},
                           {"headers", json::Object{}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("proxy request failed: ") + kLoopback);
  auto chain = d_.call(
      "fetch_url_text",
      json::Object{
          {"url", "http://files.example.test/redirect?to=/redirect%3Fto%3Dhttp://loopback.test/"}});
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error(), std::string("fetch failed: ") + kLoopback);
  // The counterpart that must work: a redirect from http to https on an allowed host is followed
  // to the file.
  auto ok = d_.call(
      "fetch_url_text",
      json::Object{
          {"url", "http://files.example.test/redirect?to=https://files.example.test/five.txt"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "hello");
}

// Only 301, 302, 303, 307 and 308 are redirects: a 304 or a 300 with a Location is the answer.
TEST_F(ProxyTest, OtherStatusesWithALocationAreAnswers) {
  for (const int code : {304, 300}) {
    auto r = d_.call("proxy_request_full",
                     json::Object{{"url", "https://marketplace.orvane.dev/redirect?code=" +
                                              std::to_string(code) + "&to=/five.txt"},
                                  {"method", "GET"},
                                  {"headers", json::Object{}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["status"], code);
    // The Location reaches the caller under a lower-case key, so the caller can decide whether to
    // follow it.
    EXPECT_EQ((*r)["headers"]["location"], "/five.txt");
  }
  // The servers would have logged a followed redirect as a request for /five.txt.
  for (const auto& seen : requests())
    EXPECT_NE(seen["path"], "/five.txt");
}

// The request goes out with what the caller gave and little else: the method in upper case, the
// body and X-Test, but without Accept-Encoding.
TEST_F(ProxyTest, ProxyRequestFullSendsWhatWasAskedAndAnswersEverything) {
  auto r =
      d_.call("proxy_request_full",
              json::Object{{"url", "https://marketplace.orvane.dev/x"},
                           {"method", "post"},
                           {"headers", json::Object{{"Accept-Encoding", "gzip"}, {"X-Test", "1"}}},
                           {"body", "b"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], 404);
  EXPECT_EQ((*r)["body_b64"], "bm90IGZvdW5k"); // "not found"
  EXPECT_EQ((*r)["headers"]["content-length"], "9");
  auto seen = requests();
  // Exactly one request, so index 0 below is the POST and the later loop can start at 1.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body"], "b");
  EXPECT_EQ(header(seen[0], "X-Test"), "1");
  EXPECT_EQ(header(seen[0], "Accept-Encoding"), std::nullopt);
  EXPECT_EQ(header(seen[0], "Accept"), "*/*");
  EXPECT_EQ(header(seen[0], "User-Agent"), std::nullopt);
  // A body alone does not make the program add a content type.
  EXPECT_EQ(header(seen[0], "Content-Type"), std::nullopt);

  // proxy_request keeps Accept-Encoding; other methods read as GET.
  for (const char* method : {"get", "HEAD", ""}) {
    auto t = d_.call("proxy_request",
                     json::Object{{"url", "https://marketplace.orvane.dev/five.txt"},
                                  {"method", method},
                                  {"headers", json::Object{{"Accept-Encoding", "gzip"}}}});
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t, "hello");
  }
  seen = requests();
  // Starts at 1 to pass over the earlier POST, which is still in the shared log.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["method"], "GET");
    EXPECT_EQ(header(seen[i], "Accept-Encoding"), "gzip");
  }
}

// Of two x-dup values the later one wins. x-high is missing from the answer altogether, not
// present with an empty value.
TEST_F(ProxyTest, ResponseHeadersKeepLastVisibleValues) {
  auto r = d_.call("proxy_request_full",
                   json::Object{{"url", "https://marketplace.orvane.dev/dup-headers"},
                                {"method", "GET"},
                                {"headers", json::Object{}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["headers"]["x-dup"], "second");
  EXPECT_EQ((*r)["headers"]["x-ok"], "plain value");
  EXPECT_FALSE((*r)["headers"].contains("x-high"));
  // Base64 for "ok": the body arrives in full although one header was left out.
  EXPECT_EQ((*r)["body_b64"], "b2s=");
}

// The limit is 50 * 1024 * 1024 = 52428800 bytes and is inclusive: exactly that many pass, and one
// more is refused.
TEST_F(ProxyTest, BodySizeLimit) {
  auto exact =
      d_.call("fetch_url_text", json::Object{{"url", "http://files.example.test/bytes/52428800"}});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->get_ref<const std::string&>().size(), 52428800u);
  auto stated =
      d_.call("fetch_url", json::Object{{"url", "http://files.example.test/bytes/52428801"}});
  ASSERT_FALSE(stated);
  EXPECT_EQ(stated.error(), "response too large: 52428801 bytes");
  // A stated length is refused before the body: the server never sends this one.
  auto claimed =
      d_.call("fetch_url", json::Object{{"url", "http://files.example.test/claim/99999999999"}});
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), "response too large: 99999999999 bytes");
  // A chunked answer states no length up front, so the limit can take effect only while the body
  // is being read.
  auto grown =
      d_.call("fetch_url", json::Object{{"url", "http://files.example.test/chunked/60000000"}});
  ASSERT_FALSE(grown);
  EXPECT_TRUE(grown.error().starts_with("response too large: ")) << grown.error();
  // The prefix "response too large: " is 20 characters long, so the number starts at index 20, and
  // stoull stops at the space before "bytes".
  const auto n = std::stoull(grown.error().substr(20));
  EXPECT_GT(n, 52428800u);
  EXPECT_LT(n, 60000000u); // reading stopped once over the limit
}

// The headers arrive but the body does not finish, so the error is a read failure. The test lasts
// as long as the program's own time limit.
TEST_F(ProxyTest, BodyThatNeverEndsHitsTheTotalTimeOut) {
  auto r = d_.call("fetch_url", json::Object{{"url", "http://files.example.test/stall"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("read failed: ")) << r.error();
}

} // namespace
} // namespace tarn::test
