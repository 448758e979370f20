// The client against a real Python server on loopback: bodies, caps, redirects checked by the
// caller, cancel of a silent transfer, idle time-out, header checks and the ignored proxy
// variables.
#include "tarn/http/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "test_http_server.hpp"

namespace tarn::http {
namespace {

namespace fs = std::filesystem;

// The target and the client's port of each request a server logged, oldest first.
std::vector<std::pair<std::string, int>> logged_requests(const fs::path& log) {
  std::vector<std::pair<std::string, int>> out;
  std::ifstream in(log);
  const std::regex entry("\"path\": \"([^\"]*)\".*\"peer\": ([0-9]+)");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, entry))
      out.emplace_back(m[1], std::stoi(m[2]));
  return out;
}

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarn-http-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    log_ = dir_ / "requests.jsonl";
    fs::remove(log_);
    server_ = std::make_unique<test::TestHttpServer>(test::HttpServerOptions{.log = log_});
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  std::shared_ptr<Client> client(ClientOptions o = {}) {
    auto c = Client::create(std::move(o));
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  std::string request_log() {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_, log_;
  std::unique_ptr<test::TestHttpServer> server_;
};

TEST_F(ClientTest, ReadsBodiesWithAndWithoutStatedLength) {
  auto c = client();
  auto fixed = c->send({.url = url("/bytes/100000")});
  ASSERT_TRUE(fixed) << fixed.error().text;
  EXPECT_EQ(fixed->head.status, 200);
  EXPECT_EQ(fixed->head.content_length, 100000u);
  EXPECT_EQ(fixed->body, std::string(100000, 'x'));

  auto chunked = c->send({.url = url("/chunked/200000")});
  ASSERT_TRUE(chunked) << chunked.error().text;
  EXPECT_FALSE(chunked->head.content_length.has_value());
  EXPECT_EQ(chunked->body.size(), 200000u);
}

TEST_F(ClientTest, ErrorStatusIsAResponseNotAFailure) {
  auto r = client()->send({.url = url("/status/404")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.status, 404);
  EXPECT_EQ(reason_phrase(404), "Not Found");
}

TEST_F(ClientTest, StatedLengthOverTheCapFailsBeforeTheBodyArrives) {
  // The server states a length and then sends nothing: only a refusal at the head can finish.
  auto r = client()->send({.url = url("/claim/5000")}, {.max_body = 4999});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::too_large);
  EXPECT_EQ(r.error().bytes, 5000u);
}

TEST_F(ClientTest, GrowingBodyStopsOnceOverTheCap) {
  auto exact = client()->send({.url = url("/chunked/300000")}, {.max_body = 300000});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 300000u);
  auto over = client()->send({.url = url("/chunked/300001")}, {.max_body = 300000});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Error::Kind::too_large);
  EXPECT_GT(over.error().bytes, 300000u);
}

TEST_F(ClientTest, SendsMethodBodyAndHeadersAsGivenAndNothingExtra) {
  auto r = client()->send({.method = "POST",
                           .url = url("/echo"),
                           .headers = {{"X-Custom", "v"}, {"X-Empty", ""}},
                           .body = std::string("b")});
  ASSERT_TRUE(r);
  auto log = request_log();
  EXPECT_NE(log.find("\"method\": \"POST\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"body\": \"b\""), std::string::npos);
  EXPECT_NE(log.find("[\"X-Custom\", \"v\"]"), std::string::npos);
  EXPECT_NE(log.find("[\"X-Empty\", \"\"]"), std::string::npos);
  // No content type, user agent, accept or encoding of the library's own.
  for (const char* h : {"Content-Type", "User-Agent", "Accept", "Expect"})
    EXPECT_EQ(log.find(std::string("[\"") + h + "\""), std::string::npos) << h << " in " << log;
}

TEST_F(ClientTest, UserAgentAndDefaultAcceptComeFromTheClient) {
  auto r = client({.user_agent = "tarn/1.0.0 (linux)", .default_accept = "*/*"})
               ->send({.url = url("/a")});
  ASSERT_TRUE(r);
  auto log = request_log();
  EXPECT_NE(log.find("[\"User-Agent\", \"tarn/1.0.0 (linux)\"]"), std::string::npos) << log;
  EXPECT_NE(log.find("[\"Accept\", \"*/*\"]"), std::string::npos);
}

TEST_F(ClientTest, HeaderValuesAreCheckedBeforeSending) {
  struct Case {
    std::string name, value;
    bool ok;
  } cases[] = {
      {"X-A", "line\r\nInjected: 1", false},
      {"X-A", "nul\0x", false},
      {"X-A", "del\x7f", false},
      {"Bad Name", "v", false},
      {"", "v", false},
      {"X-A", "tab\tok", true},
      {"X-A", "caf\xc3\xa9", true},
  };
  cases[1].value = std::string("nul\0x", 5);
  for (const auto& c : cases) {
    auto r = client()->send({.url = url("/a"), .headers = {{c.name, c.value}}});
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << c.value;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, Error::Kind::invalid_header);
    }
  }
  EXPECT_EQ(request_log().find("Injected"), std::string::npos);
  EXPECT_FALSE(Client::create({.user_agent = "ua\n"}).has_value());
}

TEST_F(ClientTest, OnlyHttpAndHttpsAreSpoken) {
  for (const char* u : {"ftp://127.0.0.1/", "file:///etc/passwd", "gopher://x/", "no url"}) {
    auto r = client()->send({.url = u});
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error().kind, Error::Kind::invalid_url) << u;
  }
}

TEST_F(ClientTest, RedirectsAreReturnedUnlessTheCallerFollowsThem) {
  const std::string target = url("/bytes/3");
  auto raw = client()->send({.url = url("/redirect?to=" + target)});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->head.status, 302);
  EXPECT_EQ(raw->head.redirect_url, target);

  std::vector<std::string> seen;
  SendOptions follow{.max_redirects = 5, .check_redirect = [&](Request& next) {
                       seen.push_back(next.url);
                       return std::expected<void, std::string>{};
                     }};
  auto followed = client()->send({.url = url("/redirect?to=/bytes/3")}, follow);
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_EQ(followed->body, "xxx");
  EXPECT_EQ(seen, std::vector<std::string>{target}); // relative target made absolute

  SendOptions refuse{.max_redirects = 5, .check_redirect = [](Request&) {
                       return std::expected<void, std::string>(std::unexpected("blocked target"));
                     }};
  fs::remove(log_);
  auto refused = client()->send({.url = url("/redirect?to=/bytes/3")}, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::redirect);
  EXPECT_EQ(refused.error().text, "blocked target");
  EXPECT_EQ(request_log().find("\"path\": \"/bytes/3\""), std::string::npos)
      << "refused target was fetched";
}

// Only 301, 302, 303, 307 and 308 with a Location are redirects; any other status is the answer,
// a Location or not, also for a caller that follows redirects.
TEST_F(ClientTest, OnlyRedirectStatusesAreFollowed) {
  SendOptions follow{.max_redirects = 5};
  for (int code : {301, 302, 303, 307, 308}) {
    auto r =
        client()->send({.url = url("/redirect?to=/bytes/3&code=" + std::to_string(code))}, follow);
    ASSERT_TRUE(r) << code << ": " << r.error().text;
    EXPECT_EQ(r->head.status, 200) << code;
    EXPECT_EQ(r->body, "xxx") << code;
  }
  for (int code : {300, 304, 305, 306, 399, 201}) {
    fs::remove(log_);
    auto r =
        client()->send({.url = url("/redirect?to=/bytes/3&code=" + std::to_string(code))}, follow);
    ASSERT_TRUE(r) << code << ": " << r.error().text;
    EXPECT_EQ(r->head.status, code);
    EXPECT_EQ(r->head.redirect_url, "") << code;
    EXPECT_EQ(r->head.header("location"), "/bytes/3") << code;
    EXPECT_EQ(logged_requests(log_).size(), 1u) << code << ": the Location was followed";
  }
}

// A redirect that is followed is read to its head only: a body that never ends neither holds
// the call nor is taken for the answer. Without the redirect the same body is read as an answer
// (here, up to the caller's cap).
TEST_F(ClientTest, AFollowedRedirectsBodyIsNotRead) {
  // A time limit that ends the call should the body be read after all.
  auto c = client({.total_timeout = std::chrono::seconds(120)});
  auto r = c->send({.url = url("/redirect?to=/bytes/3&body=endless")}, {.max_redirects = 5});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "xxx");
  auto raw = c->send({.url = url("/redirect?to=/bytes/3&body=endless")}, {.max_body = 1 << 20});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().kind, Error::Kind::too_large);
}

TEST_F(ClientTest, RedirectLoopEndsAtTheLimit) {
  auto r = client()->send({.url = url("/redirect?to=/redirect?to=/redirect?to=/bytes/1")},
                          {.max_redirects = 2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::redirect);
  EXPECT_EQ(r.error().text, "too many redirects");
}

TEST_F(ClientTest, CancelEndsASilentTransferAtOnce) {
  auto c = client();
  std::promise<void> got_head;
  std::promise<std::expected<ResponseHead, Error>> done;
  std::uint64_t received = 0;
  auto t =
      c->start({.url = url("/stall")}, {.on_head = [&](const ResponseHead&) { return true; },
                                        .on_data =
                                            [&](std::span<const std::uint8_t> d) {
                                              if (received == 0)
                                                got_head.set_value();
                                              received += d.size();
                                              return true;
                                            },
                                        .on_done = [&](auto r) { done.set_value(std::move(r)); }});
  got_head.get_future().wait(); // the server now sends nothing more
  t->cancel();
  auto r = done.get_future().get(); // hangs here if cancel waited for the next chunk
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::aborted);
  EXPECT_EQ(received, 10u);
  t->cancel(); // a second cancel is harmless
}

TEST_F(ClientTest, IdleTransferTimesOut) {
  auto r = client({.idle_timeout = std::chrono::seconds(1)})->send({.url = url("/stall")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::timeout);
}

TEST_F(ClientTest, ProxyVariablesOfTheEnvironmentAreIgnored) {
  // A proxy that does not exist: honouring it would fail the request.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("all_proxy", "http://127.0.0.1:9", 1);
  auto r = client()->send({.url = url("/bytes/2")});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("all_proxy");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "xx");
}

TEST_F(ClientTest, PinnedAddressIsTheOneConnectedTo) {
  // A name that does not resolve anywhere, pinned to the loopback server.
  const std::string host = "pinned.invalid";
  const std::string port = std::to_string(server_->port());
  auto unresolved = client()->send({.url = "http://" + host + ":" + port + "/bytes/4"});
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().kind, Error::Kind::resolve);
  auto r = client()->send(
      {.url = "http://" + host + ":" + port + "/bytes/4", .pinned_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "xxxx");
}

// Every client shares one connection pool. A transfer pinned to the addresses its guard checked
// takes no connection that another transfer opened to the same host and port (here "localhost",
// at 127.0.0.1, the canary), and leaves none to unpinned transfers; transfers pinned to the same
// addresses share their connection, and another set of addresses gets a connection of its own.
TEST_F(ClientTest, APinnedTransferReusesOnlyAConnectionToItsCheckedAddresses) {
  const int port = server_->port();
  const fs::path checked_log = dir_ / "checked.jsonl";
  test::TestHttpServer checked({.bind = "127.0.0.2", .port = port, .log = checked_log});
  const std::string at = "http://localhost:" + std::to_string(port);
  auto unchecked = client(), guarded = client();
  const auto pinned = [&](const std::string& path, std::vector<std::string> addresses) {
    auto r = guarded->send({.url = at + path,
                            .headers = {{"Authorization", "Bearer S"}},
                            .pinned_addresses = std::move(addresses)});
    EXPECT_TRUE(r) << path << ": " << r.error().text;
    EXPECT_EQ(r ? r->head.status : 0, 200) << path;
  };
  ASSERT_TRUE(unchecked->send({.url = at + "/bytes/1"})); // leaves an idle connection
  pinned("/bytes/2", {"127.0.0.2"});
  pinned("/bytes/3", {"127.0.0.2"});
  // Nothing listens at 127.0.0.3, so the second address is connected.
  pinned("/bytes/4", {"127.0.0.3", "127.0.0.2"});
  ASSERT_TRUE(unchecked->send({.url = at + "/bytes/5"}));

  const auto canary = logged_requests(log_);
  ASSERT_EQ(canary.size(), 2u);
  EXPECT_EQ(canary[0].first, "/bytes/1");
  EXPECT_EQ(canary[1].first, "/bytes/5");
  EXPECT_EQ(canary[0].second, canary[1].second);
  EXPECT_EQ(request_log().find("Bearer"), std::string::npos);
  const auto seen = logged_requests(checked_log);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "/bytes/2");
  EXPECT_EQ(seen[1].first, "/bytes/3");
  EXPECT_EQ(seen[2].first, "/bytes/4");
  EXPECT_EQ(seen[0].second, seen[1].second);
  EXPECT_NE(seen[1].second, seen[2].second);

  // An IPv6 address is pinned in brackets, as the guard writes it.
  test::TestHttpServer six({.bind = "::1"});
  auto v6 = guarded->send({.url = "http://localhost:" + std::to_string(six.port()) + "/bytes/1",
                           .pinned_addresses = {"[::1]"}});
  ASSERT_TRUE(v6) << v6.error().text;
  EXPECT_EQ(v6->body, "x");

  auto refused = guarded->send({.url = at + "/bytes/6", .pinned_addresses = {"127.0.0.2,1.2.3.4"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::invalid_url);
}

TEST_F(ClientTest, CompletionRunsOnTheGivenExecutor) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread::id ran_on;
  std::promise<void> finished;
  client()->start({.url = url("/bytes/1")}, {.on_done =
                                                 [&](auto r) {
                                                   EXPECT_TRUE(r);
                                                   ran_on = std::this_thread::get_id();
                                                   finished.set_value();
                                                 },
                                             .completion = io.get_executor()});
  std::thread runner([&] { io.run(); });
  finished.get_future().wait();
  EXPECT_EQ(ran_on, runner.get_id());
  guard.reset();
  io.stop();
  runner.join();
}

} // namespace
} // namespace tarn::http
