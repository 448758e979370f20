// The client against a real Python server on loopback: bodies, caps, redirects checked by the
// caller, cancel of a silent transfer, idle time-out, header checks and the ignored proxy
// variables.
#include "tarn/http/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "test_http_server.hpp"

namespace tarn::http {
namespace {

namespace fs = std::filesystem;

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
  auto r = client()->send({.url = "http://" + host + ":" + port + "/bytes/4",
                           .pinned_addresses = {host + ":" + port + ":127.0.0.1"}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "xxxx");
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
