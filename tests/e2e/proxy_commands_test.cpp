// Proxy and fetch commands without a network: the URL guard's answers, the allow-list and the
// argument decoding. Everything here is refused before any connection.
#include <gtest/gtest.h>

#include "driver.hpp"

namespace tarn::test {
namespace {

// Sends URLs and raw argument objects to a core through Driver and compares the refusals that come
// back. Both tests walk a table over one Driver, so a case runs in the core that earlier cases
// have used. The first table holds whole error texts, the second holds beginnings, since some
// decoding errors go on after the part given. The address refusals are constants because several
// cases share them.
const char* const kLoopback = "requests to loopback/unspecified addresses are blocked";
const char* const kPrivate = "requests to private/link-local addresses are blocked";

TEST(ProxyCommandsTest, GuardAnswersThroughFetch) {
  Driver d;
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"not a url", "invalid URL"},
      {"ftp://x/", "blocked scheme: ftp"},
      {"file:///etc/passwd", "blocked scheme: file"},
      {"HTTPS://127.0.0.1/", kLoopback},
      {"http://0x7f.1/", kLoopback},
      {"http://2130706433/", kLoopback},
      {"http://0.0.0.0/", kLoopback},
      {"http://[::1]/", kLoopback},
      {"http://[::]/", kLoopback},
      {"http://[::ffff:127.0.0.1]/", kLoopback},
      {"http://localhost/", kLoopback},
      {"http://169.254.169.254/", "requests to metadata endpoints are blocked"},
      {"http://172.31.255.255/", kPrivate},
      {"http://100.64.0.1/", kPrivate},
      {"http://[fe80::1]/", kPrivate},
      {"http://[fd00::1]/", kPrivate},
      {"http://10.0.0.1:8080/x", kPrivate},
      {"http://no-such-host.invalid/",
       "fetch failed: could not resolve host: no-such-host.invalid"},
  };
  for (const auto& c : cases) {
    for (const char* cmd : {"fetch_url_text", "fetch_url"}) {
      auto r = d.call(cmd, json::Object{{"url", c.url}});
      // Stops the test if a URL is accepted, because error() may not be read from a result that
      // holds a value.
      ASSERT_FALSE(r) << cmd << " " << c.url;
      EXPECT_EQ(r.error(), c.error) << cmd << " " << c.url;
    }
  }
}

TEST(ProxyCommandsTest, AllowListAndArguments) {
  Driver d;
  struct Case {
    const char* cmd;
    // JSON text, so that a case can leave out a key or give it a wrong type.
    const char* args;
    const char* error;
  } cases[] = {
      {"proxy_request", R"({"url":"https://example.org/","method":"GET","headers":{}})",
       "proxy requests to 'example.org' are not allowed"},
      {"proxy_request",
       R"({"url":"https://evilmarketplace.orvane.dev/","method":"GET","headers":{}})",
       "proxy requests to 'evilmarketplace.orvane.dev' are not allowed"},
      {"proxy_request_full",
       R"({"url":"https://MARKETPLACE.orvane.dev.evil.test/","method":"GET","headers":{}})",
       "proxy requests to 'marketplace.orvane.dev.evil.test' are not allowed"},
      {"proxy_request_full", R"({"url":"https://marketplace.orvane.dev/","method":"GET"})",
       "invalid args `headers` for command `proxy_request_full`: command proxy_request_full "
       "missing required key headers"},
      {"proxy_request_full",
       R"({"url":"https://marketplace.orvane.dev/","method":"GET","headers":{"a":1}})",
       "invalid args `headers` for command `proxy_request_full`: "},
      {"proxy_request",
       R"({"url":"https://marketplace.orvane.dev/","method":"GET","headers":{},"body":5})",
       "invalid args `body` for command `proxy_request`: "},
      {"proxy_request", R"({"url":"http://127.0.0.1/","method":"GET","headers":{}})", kLoopback},
      {"fetch_url", R"({})", "invalid args `url` for command `fetch_url`: "},
  };
  // The host is compared whole: a name that merely ends or begins with marketplace.orvane.dev is
  // refused, and the message shows it in lower case. The loopback URL gets the address refusal,
  // not the allow-list one.
  for (const auto& c : cases) {
    auto r = d.call(c.cmd, json::Value::parse(c.args));
    ASSERT_FALSE(r) << c.args;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

} // namespace
} // namespace tarn::test
