// One reading of every address: texts that our parser and libcurl's raw reading take to name
// different hosts, sent to a recording server on loopback and to one on another address of this
// machine, directly and as a redirect target. Each request reaches exactly the host our parser
// names, or nothing; never the other one. Also libcurl's own check of what it is handed, and the
// credentials a redirect to another origin drops.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "address_readings.hpp"
#include "scratch.hpp"
#include "tarn/http/client.hpp"
#include "tarn/http/url.hpp"
#include "test_http_server.hpp"

namespace tarn::http {
namespace {

namespace fs = std::filesystem;

class OneReadingTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto machine = test::machine_ipv4();
    if (!machine)
      GTEST_SKIP() << "this machine has no address besides loopback";
    loopback_.emplace("127.0.0.1", 0, dir_ / "loopback.jsonl");
    other_.emplace(*machine, 0, dir_ / "other.jsonl");
    redirector_.emplace("127.0.0.1", 0, dir_ / "redirector.jsonl");
    auto c = Client::create({.connect_timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(c);
    client_ = *c;
  }

  test::TempDir dir_;
  std::optional<test::RecordingServer> loopback_, other_, redirector_;
  std::shared_ptr<Client> client_;
};

TEST_F(OneReadingTest, EachAddressReachesTheHostOurParserNamesAndNoOther) {
  // Every case runs with A on loopback and B on the other address, and the other way round.
  for (const bool swapped : {false, true}) {
    const test::RecordingServer& a = swapped ? *other_ : *loopback_;
    const test::RecordingServer& b = swapped ? *loopback_ : *other_;
    for (const auto& c : test::kAddressReadings) {
      const std::string address =
          test::fill_address(c.address, a.host(), a.port(), b.host(), b.port());
      SCOPED_TRACE(address);
      const std::string target =
          test::fill_address(c.target, a.host(), a.port(), b.host(), b.port());
      // The table's reading is our parser's.
      const auto named = Url::parse(address);
      const std::string named_host =
          named ? named->host + ":" + std::to_string(named->port_or_default()) : "-";
      EXPECT_EQ(named_host == a.authority()   ? 'A'
                : named_host == b.authority() ? 'B'
                                              : '-',
                c.reaches)
          << "our parser names " << named_host;
      if (c.reaches != '-') {
        EXPECT_EQ(named->path + (named->query ? "?" + *named->query : ""), target);
      }
      const auto before_a = a.paths().size(), before_b = b.paths().size();
      auto direct = client_->send({.url = address});
      if (c.reaches == '-') {
        EXPECT_FALSE(direct);
      } else {
        EXPECT_TRUE(direct) << direct.error().text;
      }
      // A line feed cannot stand in a Location header; every other text is also a redirect.
      const bool as_redirect = address.find('\n') == std::string::npos;
      if (as_redirect) {
        auto redirected = client_->send({.url = "http://" + redirector_->authority() +
                                                "/redirect?to=" + test::query_encoded(address)},
                                        {.max_redirects = 1});
        if (c.reaches != '-') {
          EXPECT_TRUE(redirected) << redirected.error().text;
        } else if (redirected) {
          // A target we cannot read is not followed: the redirect itself is the answer.
          EXPECT_EQ(redirected->head.status, 302);
        }
      }
      const auto seen_a = a.paths(), seen_b = b.paths();
      std::vector<std::string> reached(as_redirect ? 2 : 1, target), none;
      EXPECT_EQ(std::vector(seen_a.begin() + before_a, seen_a.end()),
                c.reaches == 'A' ? reached : none);
      EXPECT_EQ(std::vector(seen_b.begin() + before_b, seen_b.end()),
                c.reaches == 'B' ? reached : none);
    }
  }
}

TEST_F(OneReadingTest, AnAddressLibcurlReadsOtherwiseIsNotSent) {
  struct Case {
    const char* address;
    bool alike;
  } cases[] = {
      {"http://example.com/", true},
      {"http://Example.COM:80/a", true},
      {"https://bücher.example/", true},
      {"http://0x7f.1:9/", true},
      {"http://[::ffff:127.0.0.1]:9/", true}, // libcurl writes this IPv6 address its own way
      {"http://[2001:DB8::1]/", true},
      {"http://u:p@h.test:8080/x?y#z", true},
      {"http://h.test./", true},
      {"http://a{b}.test/", false}, // characters a WHATWG host may hold and libcurl's may not
      {"http://a`b.test/", false},
      {"http://a*b.test/", false},
      {"http://a'b.test/", false},
      {"ftp://h.test/", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.address);
    ASSERT_TRUE(url) << c.address;
    EXPECT_EQ(libcurl_reads_alike(*url), c.alike) << c.address;
  }
  const std::string address = "http://a{b}.test:" + std::to_string(loopback_->port()) + "/";
  auto r = client_->send({.url = address, .pinned_addresses = {"127.0.0.1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::invalid_url);
  EXPECT_EQ(r.error().text, "invalid URL: libcurl reads " + address + " as another address");
  EXPECT_TRUE(loopback_->paths().empty());
}

TEST(CredentialHref, HttpsOrPlainHttpToThisMachineOnly) {
  struct Case {
    const char* address;
    std::optional<std::string> href;
  } cases[] = {
      {"HTTPS://Example.COM/a/../b", "https://example.com/b"},
      {"http://127.0.0.5:8080/x", "http://127.0.0.5:8080/x"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://[::1]:9/", "http://[::1]:9/"},
      {"http://LOCALHOST/", "http://localhost/"},
      // A backslash ends the host.
      {"http://127.0.0.1\\@example.com/", "http://127.0.0.1/@example.com/"},
      {"http://example.com\\@127.0.0.1/", std::nullopt},
      {"http://example.com/", std::nullopt},
      {"http://[::ffff:127.0.0.1]/", std::nullopt},
      {"https://a{b}.test/", std::nullopt},
      {"ftp://localhost/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.address);
    ASSERT_TRUE(url) << c.address;
    EXPECT_EQ(credential_href(*url), c.href) << c.address;
  }
}

TEST(RedirectedRequest, CredentialsStayWithTheirOrigin) {
  const Request from{.method = "POST",
                     .url = "http://h.test/a",
                     .headers = {{"Authorization", "Bearer S"},
                                 {"proxy-authorization", "Basic P"},
                                 {"COOKIE", "sid=C"},
                                 {"X-Other", "kept"}},
                     .body = "b",
                     .pinned_addresses = {"198.51.100.7"}};
  struct Case {
    const char* target;
    bool credentials;
  } cases[] = {
      {"http://h.test/b", true},
      {"http://h.test:80/c?d", true},  // the default port is the same port
      {"http://H.TEST/e", true},       // read as the parser reads it
      {"https://h.test/a", false},     // another scheme
      {"http://h.test:8080/a", false}, // another port
      {"http://other.test/a", false},  // another host
      {"http://h.test.:80/a", false},  // "h.test." is another host name
      {"http://sub.h.test/a", false},
  };
  for (const auto& c : cases) {
    const auto target = Url::parse(c.target);
    ASSERT_TRUE(target);
    const Request next = redirected_request(from, 307, target->href());
    EXPECT_EQ(next.url, target->href());
    EXPECT_TRUE(next.pinned_addresses.empty());
    EXPECT_EQ(next.method, "POST");
    EXPECT_EQ(next.body, "b");
    std::vector<std::string> names;
    for (const auto& h : next.headers)
      names.push_back(h.name);
    const std::vector<std::string> all = {"Authorization", "proxy-authorization", "COOKIE",
                                          "X-Other"};
    EXPECT_EQ(names, c.credentials ? all : std::vector<std::string>{"X-Other"}) << c.target;
  }
  const Request after_see_other = redirected_request(from, 303, "http://h.test/b");
  EXPECT_EQ(after_see_other.method, "GET");
  EXPECT_FALSE(after_see_other.body);
  EXPECT_EQ(redirected_request(from, 302, "http://h.test/b").method, "GET");
  EXPECT_EQ(redirected_request(from, 308, "http://h.test/b").method, "POST");
}

TEST_F(OneReadingTest, AFollowedRedirectCarriesCredentialsOnlyWithinItsOrigin) {
  const std::vector<Header> credentials = {
      {"Authorization", "Bearer S"}, {"Proxy-Authorization", "Basic P"}, {"Cookie", "sid=C"}};
  const std::string here = "http://" + loopback_->authority();
  struct Case {
    std::string target;
    bool credentials;
  } cases[] = {
      {here + "/same", true},
      {"http://localhost:" + std::to_string(loopback_->port()) + "/by-name", false},
      {"http://" + other_->authority() + "/elsewhere", false},
  };
  for (const auto& c : cases) {
    auto r = client_->send(
        {.url = here + "/redirect?to=" + test::query_encoded(c.target), .headers = credentials},
        {.max_redirects = 1});
    ASSERT_TRUE(r) << r.error().text;
  }
  // The servers' logs hold each request's headers as [name, value] pairs.
  std::string logs;
  for (const auto* r : {&*loopback_, &*other_}) {
    std::ifstream in(r->log());
    logs += std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::istringstream lines(logs);
  int followed = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("/redirect?") != std::string::npos)
      continue;
    ++followed;
    const bool same = line.find("\"/same\"") != std::string::npos;
    for (const char* h : {"[\"Authorization\", \"Bearer S\"]",
                          "[\"Proxy-Authorization\", \"Basic P\"]", "[\"Cookie\", \"sid=C\"]"})
      EXPECT_EQ(line.find(h) != std::string::npos, same) << line;
  }
  EXPECT_EQ(followed, 3);
}

} // namespace
} // namespace tarn::http
