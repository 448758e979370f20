// One reading of every address, through the commands: each address of the shared table is handed
// to every command that checks an address before sending (fetch, directly and as a redirect
// target, the extension download, model provisioning and the agent's gateway), with one recording
// server on loopback and one on 198.51.100.7, the address the test host names resolve to. Each
// request reaches exactly the host the command's check named, a refusal appears only where that
// host is itself refused, and nothing reaches the other server. Then the reproductions with
// allowed host names, and the credentials a cross-origin redirect drops.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "address_readings.hpp"
#include "driver.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"
#include "test_http_server.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

// A direct fetch answers with this text alone. When a redirect leads to loopback, the same text
// follows "fetch failed: ".
const std::string kLoopbackRefused = "requests to loopback/unspecified addresses are blocked";
// Provisioning gives this one message for each address in the table, whether or not a request went
// out, so the server logs have to tell the cases apart.
const std::string kCatalogUnreachable = "không lấy được cấu hình runtime";

// The requests a recording server logged (method, path, headers), oldest first.
std::vector<json::Value> logged_requests(const RecordingServer& server) {
  // Each line must be a complete JSON value, since the parse result is dereferenced without a
  // check.
  std::vector<json::Value> out;
  std::istringstream in(read_file(server.log()));
  for (std::string line; std::getline(in, line);)
    out.push_back(*json::parse(line));
  return out;
}

// Two servers stand for the two hosts an address could be read as, and a third does nothing but
// redirect. The tests compare what the commands answer with what these servers logged.
class OneReadingTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::getenv("TARN_NETNS_DIR"))
      GTEST_SKIP() << "needs tests/support/netns_run.sh";
    // Both servers use port 80, so an address without a port that is taken for the wrong host
    // still finds a listener there and shows up in its log.
    loopback_.emplace("127.0.0.1", 80, dir_ / "loopback.jsonl");
    named_.emplace("198.51.100.7", 80, dir_ / "named.jsonl");
    // Port 0 lets the system pick a free port. With its own log, the redirect requests do not mix
    // with those counted for named_, though both share an address.
    redirector_.emplace("198.51.100.7", 0, dir_ / "redirector.jsonl");
    fs::create_directories(dir_ / "ws");
  }
  // Sends one short user message with fixed credentials to the given gateway. The key and token
  // matter because the first test later searches the logged headers for them.
  std::expected<json::Value, std::string> agent_run(const std::string& gateway) {
    return d_.call(
        "agent_run",
        json::Object{
            {"args", json::Object{{"gatewayUrl", gateway},
                                  {"accessKey", "key"},
                                  {"userToken", "tok"},
                                  {"deviceId", "dev"},
                                  {"model", "m"},
                                  {"workspaceRoot", (dir_ / "ws").string()},
                                  {"messages", json::Array{json::Object{{"role", "user"},
                                                                        {"content", "hi"}}}}}}});
  }
  // Folds result and error into one string, so a single comparison checks both which of the two
  // came back and its text. A JSON string keeps its quotes: the body not found becomes ok:"not
  // found".
  static std::string answer(const std::expected<json::Value, std::string>& r) {
    return r ? "ok:" + json::to_string(*r) : "err:" + r.error();
  }

  // Declared first and so destroyed last, after the servers that log into it and the driver.
  TempDir dir_;
  // Optional because they are started in SetUp, after the skip check, and binding these addresses
  // needs the namespace.
  std::optional<RecordingServer> loopback_, named_, redirector_;
  Driver d_;
};

TEST_F(OneReadingTest, EveryCommandSendsToTheHostItChecked) {
  const std::string not_found = "ok:\"not found\"";
  // The second pass swaps the roles of the servers, so each table entry is tried with loopback in
  // the first place and with loopback in the second.
  for (const bool swapped : {false, true}) {
    const RecordingServer& a = swapped ? *named_ : *loopback_;
    const RecordingServer& b = swapped ? *loopback_ : *named_;
    for (const auto& c : kAddressReadings) {
      // The address is what the command is given, and the target is the path and query the reached
      // server must log for it.
      const std::string address = fill_address(c.address, a.host(), a.port(), b.host(), b.port());
      const std::string target = fill_address(c.target, a.host(), a.port(), b.host(), b.port());
      SCOPED_TRACE(address);
      // Any letter other than A or B means that no server may see a request.
      const RecordingServer* reached = c.reaches == 'A' ? &a : c.reaches == 'B' ? &b : nullptr;
      // Compares by identity, so the expectations below follow the real server whichever role it
      // has in this pass.
      const bool loopback = reached == &*loopback_, named = reached == &*named_;
      const bool unresolvable = address.find("nohost.invalid") != std::string::npos;
      const std::string missing = "could not resolve host: nohost.invalid";
      // The logs grow through the whole test, so the counts taken here mark where the requests for
      // this address begin.
      const auto before_loopback = loopback_->paths().size(), before_named = named_->paths().size();
      // What each server must see: suffixes go into the path, or the query, never the fragment.
      std::vector<std::string> at_loopback, at_named;
      // Commands that append a path add it to the end of the address. After a "#" it falls into
      // the fragment, which is not sent, so the target stays as it is; otherwise /x becomes
      // /x/ai/models.
      const auto suffixed = [&](const std::string& suffix) {
        return target + (address.find('#') == std::string::npos ? suffix : "");
      };

      // A loopback address is refused before sending, so only the named server gains an entry.
      EXPECT_EQ(answer(d_.call("fetch_url_text", json::Object{{"url", address}})),
                loopback       ? "err:" + kLoopbackRefused
                : named        ? not_found
                : unresolvable ? "err:fetch failed: " + missing
                               : std::string("err:invalid URL"));
      if (named)
        at_named.push_back(target);

      if (address.find('\n') == std::string::npos) { // a Location header holds no line feed
        // Encoding keeps characters such as "&" and "#" of the address inside the "to" parameter,
        // so the redirector hands back the address whole.
        const std::string via = "http://198.51.100.7:" + std::to_string(redirector_->port()) +
                                "/redirect?to=" + query_encoded(address);
        // The first hop goes to an allowed host, so what is judged here is the Location. A refusal
        // now carries the "fetch failed: " prefix that the direct call lacks.
        EXPECT_EQ(answer(d_.call("fetch_url_text", json::Object{{"url", via}})),
                  loopback       ? "err:fetch failed: " + kLoopbackRefused
                  : named        ? not_found
                  : unresolvable ? "err:fetch failed: " + missing
                                 : std::string("ok:\"\"")); // not followed: the redirect's body
        if (named)
          at_named.push_back(target);
      }

      // The reverse of fetch: plain http is accepted for loopback and refused for other hosts. The
      // 404 proves that the request was sent.
      EXPECT_EQ(answer(d_.call("install_extension_from_url", json::Object{{"url", address}})),
                loopback ? std::string("err:download failed: HTTP 404 Not Found")
                         : "err:download: unsupported URL: " + address);
      if (loopback)
        at_loopback.push_back(target);

      // The answer is the same for all addresses, so the check lies in the expected paths: a
      // request for /ai/models at loopback and none elsewhere.
      EXPECT_EQ(answer(d_.call("llm_provision",
                               json::Object{{"coreUrl", address}, {"token", "secret-token"}})),
                "err:" + kCatalogUnreachable);
      if (loopback)
        at_loopback.push_back(suffixed("/ai/models"));

      const std::string refused = "err:completion failed: refusing to send credentials over "
                                  "plain http to ";
      // The refusal names the host as the check read it, which ties the check's reading to the
      // host that the other commands reached.
      EXPECT_EQ(answer(agent_run(address)),
                loopback       ? std::string("err:completion failed: gateway 404 Not Found: "
                                                   "not found")
                : named        ? refused + named_->host()
                : unresolvable ? refused + "nohost.invalid"
                               : std::string("err:completion failed: invalid URL: invalid URL"));
      if (loopback)
        at_loopback.push_back(suffixed("/ai/complete"));

      // The expected paths were collected in the order of the commands, so comparing whole lists
      // also catches a request that is extra, missing or out of order.
      const auto seen_loopback = loopback_->paths(), seen_named = named_->paths();
      EXPECT_EQ(std::vector(seen_loopback.begin() + before_loopback, seen_loopback.end()),
                at_loopback);
      EXPECT_EQ(std::vector(seen_named.begin() + before_named, seen_named.end()), at_named);
    }
  }
  // The gateway's and the provisioning's credentials went only where they were allowed, to the
  // loopback server (the other one saw only credentials written in the addresses themselves).
  for (const auto& r : logged_requests(*named_))
    for (const auto& h : r["headers"]) {
      // A logged header is a pair, with the name at index 0 and the value at index 1.
      const std::string value = h[1].get<std::string>();
      EXPECT_TRUE(h[0].get<std::string>() != "X-Tarn-Token" && !value.starts_with("Bearer"))
          << json::to_string(r);
    }
  // Without this count, the loop above would also pass if no credentials had been sent at all.
  int bearers = 0;
  for (const auto& r : logged_requests(*loopback_))
    for (const auto& h : r["headers"])
      bearers += h[1].get<std::string>().starts_with("Bearer ");
  EXPECT_GT(bearers, 0);
}

TEST_F(OneReadingTest, AllowedHostNamesFollowedByALoopbackAddressReachTheNamedHost) {
  // Host names of the test's /etc/hosts that resolve to 198.51.100.7; what follows "\" is path.
  for (const std::string tail : {"127.0.0.1/secret", "[::1]/secret", "169.254.169.254/secret",
                                 "10.0.0.1/secret", "127.0.0.1:80/secret"}) {
    SCOPED_TRACE(tail);
    const auto before = named_->paths().size();
    // Three forms of the same trick: a bare host, a host with its port, and a redirect target.
    const std::string direct = "http://marketplace.orvane.dev\\@" + tail;
    const std::string with_port = "http://files.example.test:80\\@" + tail;
    const std::string redirect = "http://files.example.test/redirect?to=" +
                                 query_encoded("http://files.example.test\\@" + tail);
    EXPECT_EQ(answer(d_.call(
                  "proxy_request",
                  json::Object{{"url", direct}, {"method", "GET"}, {"headers", json::Object{}}})),
              "ok:\"not found\"");
    EXPECT_EQ(answer(d_.call("fetch_url_text", json::Object{{"url", with_port}})),
              "ok:\"not found\"");
    EXPECT_EQ(answer(d_.call("fetch_url_text", json::Object{{"url", redirect}})),
              "ok:\"not found\"");
    const auto seen = named_->paths();
    const std::string path = "/@" + tail;
    // Four requests for three calls, since named_ also serves the redirect and therefore logs both
    // of its hops.
    EXPECT_EQ(std::vector(seen.begin() + before, seen.end()),
              (std::vector<std::string>{
                  path, path,
                  "/redirect?to=" + query_encoded("http://files.example.test\\@" + tail), path}));
  }
  EXPECT_TRUE(loopback_->paths().empty());
}

TEST_F(OneReadingTest, ARedirectToAnotherOriginDropsTheCallersCredentials) {
  // The first three must vanish when the origin changes. X-Other shows that the remaining headers
  // still travel.
  const json::Object credentials = {{"Authorization", "Bearer S"},
                                    {"Proxy-Authorization", "Basic P"},
                                    {"Cookie", "sid=C"},
                                    {"X-Other", "kept"}};
  const std::string from = "http://marketplace.orvane.dev/redirect?to=";
  // In order: the same origin, another host, and the same host on another port. The last one
  // counts as another origin too.
  const std::vector<std::string> targets = {
      "/same", "http://files.example.test/other-host",
      "http://marketplace.orvane.dev:" + std::to_string(redirector_->port()) + "/other-port"};
  for (const auto& target : targets) {
    auto r = d_.call("proxy_request_full", json::Object{{"url", from + query_encoded(target)},
                                                        {"method", "GET"},
                                                        {"headers", credentials}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["status"], 404);
  }
  std::vector<json::Value> followed;
  // The first hops rightly carry the credentials, so requests for /redirect are left out and the
  // followed ones remain. Their order does not matter, because the path tells them apart.
  for (const auto* r : {&*named_, &*redirector_})
    for (auto& request : logged_requests(*r))
      if (!request["path"].get<std::string>().starts_with("/redirect"))
        followed.push_back(std::move(request));
  // Makes sure that each target was really followed; the loop below would pass on an empty list.
  ASSERT_EQ(followed.size(), 3u);
  for (const auto& request : followed) {
    std::set<std::string> names;
    for (const auto& h : request["headers"])
      names.insert(h[0].get<std::string>());
    const bool same = request["path"] == "/same";
    // One comparison covers both directions: the names must be present for /same and absent for
    // the other two.
    for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"})
      EXPECT_EQ(names.contains(name), same) << name << " in " << json::to_string(request);
    EXPECT_TRUE(names.contains("X-Other")) << json::to_string(request);
  }
}

} // namespace
} // namespace tarn::test
