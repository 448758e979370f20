// The marketplace answer records, the rating writer, and the search with its cache against a
// Python HTTP server on 127.0.0.1 (the real service cannot be reached from here).
#include <gtest/gtest.h>

#include <thread>

#include "../support/packages.hpp"
#include "tarn/extensions/marketplace/search.hpp"
#include "tarn/json/read.hpp"
#include "test_http_server.hpp"

namespace tarn::extensions::marketplace {
namespace {

using namespace test;
using std::chrono::seconds;

// Exercises marketplace answers from raw JSON text to typed records and on to written JSON, then
// the search call end to end. `read` reduces a reader failure to its cause text, so the refusals
// can be compared word for word. The search tests share a fixture whose local server takes its
// answers from a temporary folder and logs each request there. Cache age depends on a clock the
// test moves by hand, so expiry needs no waiting. The order is to place an answer, run a search,
// then inspect the result, the log or the cache. The last test checks the order in which a mutex
// admits threads.
std::expected<OpenVsxSearchResponse, std::string> read(std::string_view text) {
  auto r = json::from_text<OpenVsxSearchResponse>(text);
  if (!r)
    return std::unexpected(r.error().cause);
  return std::move(*r);
}

TEST(MarketplaceRecords, ReadsTheAnswerShapes) {
  auto empty = read("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->extensions.empty());
  EXPECT_FALSE(empty->total_size);
  // An array may stand for the whole answer as well as an object; an empty one is accepted like
  // `{}`.
  ASSERT_TRUE(read("[]"));

  // `namespace_name` fills `id`, the unknown key is passed over, and a null `totalSize` is
  // accepted, whereas a null `extensions` is refused further down.
  auto minimal = read(R"( {"extensions":[{"namespace_name":"a.b","name":"b","version":"1",
      "unknown":{"x":[1]}}],"totalSize":null} )");
  ASSERT_TRUE(minimal);
  const auto& e = minimal->extensions.at(0);
  EXPECT_EQ(e.id, "a.b");
  EXPECT_EQ(e.rating, 0.0f);
  EXPECT_FALSE(e.icon_url);
  EXPECT_EQ(e.publisher.display_name, "");
  EXPECT_FALSE(e.publisher.is_verified);

  // The positional form assigns by place: the sixth element is the publisher, itself an array that
  // starts with its id, and the seventh is the version. The remaining eleven of the 18 elements
  // may be left off the end.
  auto arrays = read(R"({"extensions":[["i","d","n","s","l",["p1"],"v"]]})");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->extensions[0].publisher.publisher_id, "p1");
  EXPECT_EQ(arrays->extensions[0].version, "v");

  // 1e40 lies beyond the largest float, about 3.4e38, and becomes infinity instead of a refusal.
  auto inf = read(R"({"extensions":[{"id":"i","name":"n","version":"v","rating":1e40}]})");
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(inf->extensions[0].rating));

  // `namespace_name` counts as `id`, so giving both is a duplicate. 4294967296 is 2^32, one more
  // than a u32 holds. For `["a"]` the reported length is 2 although one element is present: place
  // 1 may be absent, and place 2, the name, is the first one that may not.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"extensions":null})", "invalid type: null, expected a sequence"},
      {R"({"extensions":[{"id":"i","namespace_name":"j","name":"n","version":"v"}]})",
       "duplicate field `id`"},
      {R"({"extensions":[{"id":"i"}]})", "missing field `name`"},
      {R"({"extensions":[{"id":"i","name":"n","version":"v","ratingCount":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"extensions":[{"id":"i","name":"n","version":"v","installCount":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"extensions":[["a"]]})",
       "invalid length 2, expected struct MarketplaceExtension with 18 elements"},
      {R"({"extensions":[{"id":"i","name":"n","version":"v","publisher":null}]})",
       "invalid type: null, expected struct PublisherInfo"},
      {R"("text")", "invalid type: string \"text\", expected struct OpenVsxSearchResponse"},
      {R"({"totalSize":4294967296})", "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& [text, cause] : bad) {
    auto r = read(text);
    // This has to stop the test, because `error()` may not be read from a result that holds a
    // value.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), cause) << text;
  }
}

// Digits are chosen for the float itself: 4.1f widened to double would come out as
// 4.099999904632568. Whole numbers keep a ".0", and infinity and NaN, which JSON cannot express,
// become null.
TEST(MarketplaceRecords, RatingIsWrittenWithTheFloatsShortestDigits) {
  const std::vector<std::pair<float, std::string>> cases = {
      {0.0f, "0.0"},           {4.0f, "4.0"},
      {4.1f, "4.1"},           {3.3333333f, "3.3333333"},
      {1e-7f, "1e-7"},         {1e16f, "1e+16"},
      {-0.0f, "-0.0"},         {std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"}, {16777216.0f, "16777216.0"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    // A field ahead of the rating shows that `write_rating_field` also puts the comma in front of
    // its key.
    w.key("a").unsigned_int(1);
    write_rating_field(w, value);
    w.end_object();
    EXPECT_EQ(out, "{\"a\":1,\"rating\":" + text + "}");
  }
}

// The first item's empty short description gives way to "Text", while the second item's "Short"
// wins over "Long". Absent values differ by field: no icon is written as null, but no display
// name, publisher or download address as an empty string.
TEST(MarketplaceRecords, ItemsMapAndWriteInOrder) {
  auto answer = read(R"({"extensions":[
      {"id":"a.b","name":"b","version":"1","displayName":"B","shortDescription":"",
       "description":"Text","publisher":{"displayName":"Acme"},"installCount":12,"rating":4.5,
       "iconUrl":"https://i/x.png","downloadUrl":"https://d/x.vsix"},
      {"id":"c.d","name":"d","version":"2","shortDescription":"Short","description":"Long"}]})");
  ASSERT_TRUE(answer);
  std::vector<MarketplaceSearchItem> items;
  for (const auto& e : answer->extensions)
    items.push_back(search_item(e));
  EXPECT_EQ(write_search_items(items),
            R"([{"id":"a.b","name":"b","display_name":"B","description":"Text","version":"1",)"
            R"("publisher":"Acme","install_count":12,"rating":4.5,"icon_url":"https://i/x.png",)"
            R"("download_url":"https://d/x.vsix"},{"id":"c.d","name":"d","display_name":"",)"
            R"("description":"Short","version":"2","publisher":"","install_count":0,"rating":0.0,)"
            R"("icon_url":null,"download_url":""}])");
  EXPECT_EQ(write_search_items({}), "[]");
}

// Pages count from zero, so the offset is page times size: 3 * 20 = 60, and 1 * 5 = 5 below. A
// space becomes "+", which is why a literal "+" has to become "%2B". Category, tag and sort order
// appear in the address just when they are set.
TEST(MarketplaceSearch, AddressCarriesOneEncodedQueryValue) {
  EXPECT_EQ(search_address("https://m/api", {.query = "a&b #c+d", .page = 3}),
            "https://m/api/-/search?query=a%26b+%23c%2Bd&offset=60&size=20");
  EXPECT_EQ(search_address("https://m/api", {.query = "x",
                                             .page = 1,
                                             .size = 5,
                                             .category = "Themes",
                                             .tag = "a b",
                                             .sort_by = SortBy::download_count}),
            "https://m/api/-/search?query=x&offset=5&size=5&category=Themes&tag=a+b"
            "&sortBy=downloadCount");
}

// The search service: a file served at /api/-/search with an optional ETag; every request is
// logged with its headers.
class SearchService : public ::testing::Test {
protected:
  // The client's clock reads `now_` through `this` at each call, so adding to `now_` ages the
  // cache entries at once.
  void SetUp() override {
    server_ = std::make_unique<tarn::test::TestHttpServer>(
        tarn::test::HttpServerOptions{.root = root_.path(), .log = root_ / "log.jsonl"});
    client_ = std::make_unique<MarketplaceClient>(MarketplaceClient::create(
        "http://127.0.0.1:" + std::to_string(server_->port()) + "/api", [this] { return now_; }));
  }
  // Replaces the served answer as a whole. The ETag and status files of the previous answer are
  // removed first, otherwise they would apply to the new body too. An empty argument leaves its
  // file absent.
  void answer(const std::string& body, const std::string& etag = "",
              const std::string& status = "") {
    write_text(root_ / "api/-/search", body);
    fs::remove(root_ / "api/-/search.etag");
    fs::remove(root_ / "api/-/search.status");
    if (!etag.empty())
      write_text(root_ / "api/-/search.etag", etag);
    if (!status.empty())
      write_text(root_ / "api/-/search.status", status);
  }
  // Reads the log afresh on each call, one JSON value per line, so the result counts the requests
  // since the fixture was set up.
  std::vector<json::Value> requests() {
    std::vector<json::Value> out;
    std::istringstream in(read_text(root_ / "log.jsonl"));
    for (std::string line; std::getline(in, line);)
      out.push_back(json::parse(line).value());
    return out;
  }
  // Names must match exactly, including case. An empty result means the header was not sent, which
  // is how the tests tell a plain request from a revalidation.
  static std::optional<std::string> header(const json::Value& request, const std::string& name) {
    for (const auto& h : request.at("headers"))
      if (h.at(0).get<std::string>() == name)
        return h.at(1).get<std::string>();
    return std::nullopt;
  }
  std::expected<OpenVsxSearchResponse, std::string> run(std::string query, std::uint32_t page = 0) {
    return search(*client_, {.query = std::move(query), .page = page});
  }

  // Declared first and so destroyed last: the folder outlives the server that reads from it and
  // logs into it.
  TempDir root_;
  std::unique_ptr<tarn::test::TestHttpServer> server_;
  std::unique_ptr<MarketplaceClient> client_;
  // Starting one hour in leaves room for entries dated back by as much as 1000 seconds.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

const std::string kOne = R"({"extensions":[{"id":"a.b","name":"b","version":"1"}]})";

TEST_F(SearchService, CachesFreshAnswersAndRevalidatesStaleOnes) {
  answer(kOne, "\"v1\"");
  ASSERT_TRUE(run("tool", 3));
  now_ += seconds(299);
  ASSERT_TRUE(run("tool", 3)); // fresh: no request
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("path").get<std::string>(), "/api/-/search?query=tool&offset=60&size=20");
  EXPECT_EQ(header(log[0], "User-Agent"), std::string(kUserAgent));
  EXPECT_FALSE(header(log[0], "If-None-Match"));

  now_ += seconds(1); // 300 s: stale, revalidated; the server answers 304
  auto revalidated = run("tool", 3);
  ASSERT_TRUE(revalidated) << revalidated.error();
  EXPECT_EQ(revalidated->extensions.at(0).id, "a.b");
  log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(header(log[1], "If-None-Match"), "\"v1\"");
  // The entry is now 599 s past its first fetch but 299 s past the 304, so it is served without a
  // request only if the 304 reset its age.
  now_ += seconds(299); // the 304 renewed the entry
  ASSERT_TRUE(run("tool", 3));
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(SearchService, AnswerWithoutETagIsFetchedPlainlyWhenStale) {
  answer(kOne);
  ASSERT_TRUE(run("x"));
  // Past the 300 s limit. With no ETag stored there is nothing to revalidate, so the whole answer
  // is fetched again and the new, empty list is returned.
  now_ += seconds(301);
  answer(R"({"extensions":[]})");
  auto r = run("x");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->extensions.empty());
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(header(log[1], "If-None-Match"));
}

TEST_F(SearchService, FailuresLeaveTheCacheAsItWas) {
  answer("not json");
  EXPECT_EQ(run("a").error(), kParseFailed);
  answer(R"({"extensions":[{"id":"a"}]})");
  EXPECT_EQ(run("a").error(), kParseFailed);
  // The body is valid here, so the status alone causes the failure.
  answer(kOne, "", "500");
  EXPECT_EQ(run("a").error(), kRequestFailed);
  EXPECT_TRUE(client_->cache.empty());

  answer(kOne, "\"v1\"");
  ASSERT_TRUE(run("a"));
  now_ += seconds(400);
  // The entry is 400 s old and the tag has changed, so a full answer arrives and fails to parse.
  // The old tag must stay with the old body: stored beside it, "v2" would let a later 304 confirm
  // a body it never belonged to.
  answer("broken", "\"v2\"");
  EXPECT_EQ(run("a").error(), kParseFailed);
  ASSERT_EQ(client_->cache.size(), 1u);
  EXPECT_EQ(client_->cache.begin()->second.etag, "\"v1\"");
}

TEST_F(SearchService, OversizedAnswersAndForeignRedirectsFail) {
  answer("{\"extensions\":[]," + std::string(kMaxAnswerBytes, ' ') + "}");
  EXPECT_EQ(run("big").error(), kParseFailed);
  // The base ends in an open `x=` parameter, which swallows the path that the search appends and
  // leaves `to` intact.
  client_->base_url = "http://127.0.0.1:" + std::to_string(server_->port()) +
                      "/redirect?to=http://example.test/api&x=";
  EXPECT_EQ(run("r").error(), kRequestFailed);
  client_->base_url = "http://example.test/api"; // plain http off this machine
  EXPECT_EQ(run("r").error(), kRequestFailed);
  // A backslash ends the host: the redirect goes to the loopback host it names, not elsewhere.
  const std::string here = "127.0.0.1:" + std::to_string(server_->port());
  // "%5C" decodes to a backslash. If the text before "@" were taken for user information, the host
  // would be example.test.
  client_->base_url = "http://" + here + "/redirect?to=http://" + here + "%5C@example.test/api&x=";
  EXPECT_EQ(run("s").error(), kRequestFailed);
  // The log shows who was contacted: this server got the redirected request, with the backslash
  // read as the slash that opens the path.
  EXPECT_EQ(requests().back().at("path").get<std::string>(), "/@example.test/api");
}

TEST_F(SearchService, FullCacheDropsTheOldestEntry) {
  answer(R"({})");
  for (std::size_t i = 0; i < kCacheCapacity; ++i) {
    // Ages fall from 1000 s for seed0 by one second per entry, which makes seed0 the oldest.
    client_->cache["seed" + std::to_string(i)] = {std::nullopt, {}, now_ - seconds(1000 - i)};
  }
  ASSERT_TRUE(run("new"));
  EXPECT_EQ(client_->cache.size(), kCacheCapacity);
  EXPECT_FALSE(client_->cache.contains("seed0"));
  // seed1 is 999 s old and long stale, yet it stays: room is made by dropping one entry, not by
  // clearing out the stale ones.
  EXPECT_TRUE(client_->cache.contains("seed1"));
}

// The bodies kept add up to at most 64 MiB: the oldest entries make room for a new answer, and a
// kept body is read again when it is served.
TEST_F(SearchService, CacheKeepsAtMost64MiBOfAnswers) {
  answer(kOne);
  const std::string eight_mib(8 * 1024 * 1024, ' ');
  // Eight bodies of 8 MiB fill the 64 MiB exactly, so even the small new answer forces out seed0.
  // Seven seeds and the new entry make eight again.
  for (int i = 0; i < 8; ++i)
    client_->cache["seed" + std::to_string(i)] = {std::nullopt, eight_mib, now_ - seconds(100 - i)};
  ASSERT_TRUE(run("new"));
  EXPECT_EQ(client_->cache.size(), 8u);
  EXPECT_FALSE(client_->cache.contains("seed0"));
  EXPECT_TRUE(client_->cache.contains("seed1"));
  std::uint64_t kept = 0;
  for (const auto& [address, entry] : client_->cache)
    kept += entry.body.size();
  EXPECT_LE(kept, kCacheMaxBytes);
  answer("not json"); // a fresh hit sends no request
  auto again = run("new");
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->extensions.size(), 1u);
  EXPECT_EQ(again->extensions[0].id, "a.b");
  EXPECT_EQ(requests().size(), 1u);
}

TEST(MarketplaceLock, GrantsInRequestOrder) {
  FifoMutex mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  mutex.lock();
  for (int i = 0; i < 5; ++i) {
    // `i` is copied because the loop goes on changing it; the rest is shared by reference.
    threads.emplace_back([&, i] {
      mutex.lock();
      // The vector needs no guard of its own: each thread appends while holding the mutex, and the
      // main thread reads after joining them all.
      order.push_back(i);
      mutex.unlock();
    });
    // Waits until thread `i` is queued before starting the next: one holder plus i + 1 waiters, so
    // 2 for the first thread. Without this the threads could reach the lock in any order and the
    // expected sequence would mean nothing.
    while (mutex.holders_and_waiters() != static_cast<std::uint64_t>(i) + 2)
      std::this_thread::yield();
  }
  mutex.unlock();
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

} // namespace
} // namespace tarn::extensions::marketplace
