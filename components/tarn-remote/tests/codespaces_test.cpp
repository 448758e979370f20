// The codespace listing: its records, the state mapping, and the GitHub request against a local
// stand-in for the service on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_gateway.hpp"
#include "tarn/remote/codespaces.hpp"

namespace tarn::remote::codespaces {
namespace {

std::string show(const std::expected<ListResponse, json::TextError>& r) {
  if (!r)
    return "err:" + r.error().message();
  std::string out = "ok:";
  for (const auto& c : r->codespaces)
    out += "[" + c.name + "|" + c.state + "|" + (c.machine_type ? *c.machine_type : "<none>") +
           "|" + c.repository + "|" + c.branch + "|" + c.created_at + "]";
  return out;
}

TEST(CodespaceRecords, ReaderCases) {
  // Error columns count from 1 and point at the last byte read. In {"codespaces":null} the value
  // fills columns 15 to 18, hence 18; a missing field is reported at the closing brace of its
  // object, and a duplicate at the end of the second key. Records may also come as arrays in field
  // order: name and state are enough, while one element fails on length.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"codespaces":[],"total_count":0})", "ok:"},
      {R"( {"codespaces":[]} )", "ok:"},
      {R"({})", "err:missing field `codespaces` at line 1 column 2"},
      {R"({"codespaces":null})", "err:invalid type: null, expected a sequence at line 1 column 18"},
      {R"({"codespaces":[{"name":"c","state":"Available"}]})", "ok:[c|Available|<none>|||]"},
      {R"({"codespaces":[{"name":"c","state":"S","machine_type":"m","repository":"o/r",)"
       R"("branch":"main","created_at":"2024-01-01T00:00:00Z","extra":{"x":[1]}}]})",
       "ok:[c|S|m|o/r|main|2024-01-01T00:00:00Z]"},
      {R"({"codespaces":[{"name":"c"}]})", "err:missing field `state` at line 1 column 27"},
      {R"({"codespaces":[{"repository":"r"}]})", "err:missing field `name` at line 1 column 33"},
      {R"({"codespaces":[{"name":"c","state":"A","machine_type":null}]})", "ok:[c|A|<none>|||]"},
      {R"({"codespaces":[{"name":"c","state":"A","repository":null}]})",
       "err:invalid type: null, expected a string at line 1 column 56"},
      {R"({"codespaces":[{"name":"c","state":"A","branch":5}]})",
       "err:invalid type: integer `5`, expected a string at line 1 column 49"},
      {R"({"codespaces":[{"name":"c","name":"d","state":"A"}]})",
       "err:duplicate field `name` at line 1 column 33"},
      {R"({"codespaces":[["c1","Available"]]})", "ok:[c1|Available|<none>|||]"},
      {R"({"codespaces":[["c1"]]})",
       "err:invalid length 1, expected struct Codespace with 6 elements at line 1 column 21"},
      {R"({"codespaces":["c"]})",
       "err:invalid type: string \"c\", expected struct Codespace at line 1 column 18"},
      {R"([[["c1","Available"]]])", "ok:[c1|Available|<none>|||]"},
      {R"([])", "err:invalid length 0, expected struct ListResponse with 1 element at line 1 "
                "column 2"},
      {R"("x")", "err:invalid type: string \"x\", expected struct ListResponse at line 1 column 3"},
      {R"({"codespaces":[]} x)", "err:trailing characters at line 1 column 19"},
      // The service's own object forms.
      {R"({"codespaces":[{"name":"c","state":"Available","repository":{"id":1,)"
       R"("full_name":"octo/hello"},"machine":{"name":"basicLinux32gb"},)"
       R"("git_status":{"ref":"main","ahead":0}}]})",
       "ok:[c|Available|basicLinux32gb|octo/hello|main|]"},
      // Texts win over the objects; objects without the wanted member give nothing.
      {R"({"codespaces":[{"name":"c","state":"A","machine_type":"m","machine":{"name":"n"},)"
       R"("branch":"b","git_status":{"ref":"r"},"repository":{"id":1}}]})",
       "ok:[c|A|m||b|]"},
      {R"({"codespaces":[{"name":"c","state":"A","machine_type":null,"machine":{"name":"n"}}]})",
       "ok:[c|A|<none>|||]"},
  };
  for (const auto& [body, want] : cases)
    EXPECT_EQ(show(read_list_response(body)), want) << body;
}

// Names outside the known set, including a known one in the wrong case and the empty string, map
// to Stopped, so an unfamiliar state is not an error.
TEST(CodespaceRecords, StatesAndSummaries) {
  const std::pair<std::string, std::string> states[] = {
      {"Available", "Available"}, {"Starting", "Starting"},
      {"Running", "Running"},     {"Stopping", "Stopping"},
      {"Stopped", "Stopped"},     {"Rebuilding", "Rebuilding"},
      {"Deleted", "Deleted"},     {"Shutdown", "Stopped"},
      {"available", "Stopped"},   {"", "Stopped"},
  };
  for (const auto& [in, out] : states)
    EXPECT_EQ(state_name(map_state(in)), out) << in;
  // The initializer follows the record's field order: name, state, machine type, repository,
  // branch, creation time. The summary repeats the name as display name, maps the state, turns a
  // missing machine type into an empty string, and leaves last_used empty because the record
  // carries no such time.
  const auto s = summarize({"n", "Shutdown", std::nullopt, "o/r", "b", "t"});
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.display_name, "n");
  EXPECT_EQ(s.repository, "o/r");
  EXPECT_EQ(s.branch, "b");
  EXPECT_EQ(s.machine_type, "");
  EXPECT_EQ(s.state, "Stopped");
  EXPECT_EQ(s.created_at, "t");
  EXPECT_EQ(s.last_used, "");
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own gateway,
// with no replies queued and no requests recorded.
class CodespaceListing : public ::testing::Test {
protected:
  // Only the URL matters to the listing tests; "d" and 22 fill the SSH domain and port.
  Settings settings() { return {gateway_.url(), "d", 22}; }
  test::FakeGateway gateway_;
};

TEST_F(CodespaceListing, SendsOneRequestWithTheFourHeaders) {
  gateway_.enqueue("/user/codespaces",
                   {.body = R"({"codespaces":[{"name":"a","state":"Available"},)"
                            R"({"name":"b","state":"Shutdown"}]})"});
  // The tab inside the token is deliberate: it is the one control character a header value may
  // hold, and it must reach the server unchanged, unlike the bytes refused in Failures.
  auto list = list_codespaces("tok\ten", settings());
  ASSERT_TRUE(list) << list.error().chain();
  ASSERT_EQ(list->size(), 2u);
  // The listing keeps the service's own word; mapping Shutdown to Stopped is left to summarize.
  EXPECT_EQ((*list)[1].state, "Shutdown");
  const auto reqs = gateway_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/user/codespaces");
  EXPECT_EQ(reqs[0].body, "");
  std::vector<std::pair<std::string, std::string>> sent;
  // Host depends on the address the gateway listens on, so it is left out. The rest is compared as
  // a whole vector, so an extra header, a missing one or a changed order fails the test.
  for (const auto& [name, value] : reqs[0].headers)
    if (name != "Host")
      sent.emplace_back(name, value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Authorization", "Bearer tok\ten"},
      {"Accept", "application/vnd.github+json"},
      {"x-github-api-version", "2022-11-28"},
      {"User-Agent", "tarn"}};
  EXPECT_EQ(sent, want);
}

TEST_F(CodespaceListing, Failures) {
  // A control byte in the token: refused before any request.
  for (const std::string& token :
       std::vector<std::string>{"a\nb", std::string("a\0b", 3), "a\x7f", "\r"}) {
    // The NUL case is built with an explicit length of 3, since a plain literal would end at "a"
    // and pass as a valid token.
    auto r = list_codespaces(token, settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to parse header value");
  }
  EXPECT_EQ(gateway_.request_count(), 0u);

  // Replies are used up in the order they are queued, so the calls below must keep this order: two
  // error statuses, then two successful replies whose bodies do not decode.
  gateway_.enqueue("/user/codespaces", {.status = 401, .body = "bad"});
  gateway_.enqueue("/user/codespaces", {.status = 599, .body = "\xff"});
  gateway_.enqueue("/user/codespaces", {.body = "{}"});
  gateway_.enqueue("/user/codespaces", {.body = R"({"codespaces":[{"name":"x"}]})"});
  auto r = list_codespaces("", settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GitHub API error 401 Unauthorized: bad");
  r = list_codespaces("", settings());
  ASSERT_FALSE(r);
  // 599 has no standard reason phrase, hence the placeholder. The body byte 0xff is not valid
  // UTF-8 and shows up as U+FFFD, the three bytes ef bf bd.
  EXPECT_EQ(r.error().message(), "GitHub API error 599 <unknown status code>: \xef\xbf\xbd");
  r = list_codespaces("", settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error decoding response body");
  // The outer message is the same for each decoding failure; the position and the field name are
  // found only in the cause.
  ASSERT_TRUE(r.error().cause());
  EXPECT_EQ(r.error().cause()->message(), "missing field `codespaces` at line 1 column 2");
  r = list_codespaces("", settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error decoding response body");
  // A body past 64 MiB, of any status, is not read on: it cannot be decoded.
  for (int status : {200, 500}) {
    // One byte over the limit: 67,108,865 spaces. With status 500 the size still decides, so the
    // message is the decoding one and not "GitHub API error 500".
    gateway_.enqueue("/user/codespaces",
                     {.status = status, .body = std::string(64 * 1024 * 1024 + 1, ' ')});
    r = list_codespaces("", settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "error decoding response body");
  }
  // An empty token still goes out ("Bearer "; the server's parser drops the trailing space).
  EXPECT_EQ(gateway_.requests()[0].header("Authorization"), "Bearer");

  // Nothing listens: the send fails.
  const std::string closed = gateway_.url();
  // The URL is copied before the stop, so the request below goes to a port that was just in use
  // and now refuses connections.
  gateway_.stop();
  r = list_codespaces("t", {closed, "d", 22});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listing codespaces");
  // The message only says what was being done; the reason the send failed sits in the cause, whose
  // wording is left unchecked because it comes from the network layer.
  EXPECT_TRUE(r.error().cause());
}

TEST(CodespaceSettings, FromTheEnvironment) {
  ::unsetenv("TARN_CODESPACES_API_URL");
  ::unsetenv("TARN_CODESPACES_SSH_DOMAIN");
  ::unsetenv("TARN_CODESPACES_SSH_PORT");
  // The environment belongs to the whole process, so the three variables are cleared first to see
  // the defaults, whatever the caller's shell had set, and cleared again at the end for the tests
  // that follow.
  auto s = settings_from_environment();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->api_url, kDefaultApiUrl);
  EXPECT_EQ(s->ssh_domain, kDefaultSshDomain);
  EXPECT_EQ(s->ssh_port, 22);
  ::setenv("TARN_CODESPACES_API_URL", "http://127.0.0.1:9", 1);
  ::setenv("TARN_CODESPACES_SSH_DOMAIN", "1", 1);
  ::setenv("TARN_CODESPACES_SSH_PORT", "2222", 1);
  s = settings_from_environment();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->api_url, "http://127.0.0.1:9");
  EXPECT_EQ(s->ssh_domain, "1");
  EXPECT_EQ(s->ssh_port, 2222);
  ::setenv("TARN_CODESPACES_SSH_PORT", "70000", 1);
  // 70000 is above 65535, the highest port. One bad variable fails the settings as a whole; it
  // does not fall back to 22, and the message quotes the rejected text.
  s = settings_from_environment();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "TARN_CODESPACES_SSH_PORT is not a port number: 70000");
  ::unsetenv("TARN_CODESPACES_API_URL");
  ::unsetenv("TARN_CODESPACES_SSH_DOMAIN");
  ::unsetenv("TARN_CODESPACES_SSH_PORT");
}

} // namespace
} // namespace tarn::remote::codespaces
