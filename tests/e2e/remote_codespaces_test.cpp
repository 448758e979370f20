// The codespace commands through the headless driver: the listing against a local stand-in for the
// GitHub service on 127.0.0.1, and the connect over SSH to a loopback OpenSSH server (the name
// "127.0.0" with the domain "1" makes the host 127.0.0.1).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "driver.hpp"
#include "fake_gateway.hpp"
#include "sshd.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

// Runs the codespace commands against a fake GitHub service and, for the connect, a loopback SSH
// server. The core learns the service's URL and the SSH domain and port from its environment.
// Replies are queued or set by a handler on the fake, which also records the requests for the
// tests to check. Results and errors become one string with an "ok:" or "err:" prefix, so a single
// comparison covers both the outcome and its content.
std::string dump(const std::expected<json::Value, std::string>& r) {
  return r ? "ok:" + json::to_string(*r) : "err:" + r.error();
}
// Passes the expected JSON through parse and to_string, so spacing in the literal does not matter.
// Text that does not parse yields a string with neither of dump's prefixes, so the comparison
// fails and shows the faulty text.
std::string ok(const std::string& json_text) {
  auto v = json::parse(json_text);
  return v ? "ok:" + json::to_string(*v) : "bad expected JSON: " + json_text;
}

// The service's real nested form, the text form, and the state mapping.
constexpr char kListing[] =
    R"({"total_count":3,"codespaces":[)"
    R"({"id":1,"name":"a","display_name":"Nice name","state":"Shutdown",)"
    R"("repository":{"id":7,"full_name":"octo/hello"},"machine":{"name":"basicLinux32gb"},)"
    R"("git_status":{"ref":"main","ahead":0},"created_at":"2024-01-01T00:00:00Z",)"
    R"("last_used_at":"2024-02-02T00:00:00Z"},)"
    R"({"name":"b","state":"available","machine_type":null},)"
    R"({"name":"c","state":"Available","repository":"x/y","branch":"dev","machine_type":"m"}]})";

TEST(RemoteCodespaces, Listing) {
  FakeGateway github;
  TempDir tmp;
  Driver d({.home = tmp.path(), .env = {{"TARN_CODESPACES_API_URL", github.url()}}});
  github.enqueue("/user/codespaces", {.body = kListing});
  // The display name sent is ignored in favour of the name. A repository may be an object with
  // full_name or plain text, and a null or absent field becomes an empty string. The state must
  // match "Available" exactly: "available" and "Shutdown" both come out as "Stopped". The
  // last_used_at sent for "a" does not reach last_used.
  EXPECT_EQ(
      dump(d.call("remote_codespaces_list", {{"githubToken", "ghp_secret"}})),
      ok(R"([{"name":"a","display_name":"a","repository":"octo/hello","branch":"main",)"
         R"("machine_type":"basicLinux32gb","state":"Stopped","created_at":"2024-01-01T00:00:00Z",)"
         R"("last_used":""},)"
         R"({"name":"b","display_name":"b","repository":"","branch":"","machine_type":"",)"
         R"("state":"Stopped","created_at":"","last_used":""},)"
         R"({"name":"c","display_name":"c","repository":"x/y","branch":"dev","machine_type":"m",)"
         R"("state":"Available","created_at":"","last_used":""}])"));
  // Exactly the four headers (besides Host), in this order, with these values.
  const auto reqs = github.requests();
  // Must hold before reqs[0] is read below.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/user/codespaces");
  // Kept as a list of pairs and not a map, so the order of the headers and any repeated one count
  // in the comparison.
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& [name, value] : reqs[0].headers)
    if (name != "Host")
      sent.emplace_back(name, value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Authorization", "Bearer ghp_secret"},
      {"Accept", "application/vnd.github+json"},
      {"x-github-api-version", "2022-11-28"},
      {"User-Agent", "tarn"}};
  EXPECT_EQ(sent, want);

  github.enqueue("/user/codespaces", {.body = R"({"codespaces":[]})"});
  EXPECT_EQ(dump(d.call("remote_codespaces_list", {{"githubToken", "t"}})), "ok:[]");
  // The error carries the status with its reason phrase, then the reply's body.
  github.enqueue("/user/codespaces", {.status = 401, .body = "bad"});
  EXPECT_EQ(dump(d.call("remote_codespaces_list", {{"githubToken", "t"}})),
            "err:listing codespaces failed: GitHub API error 401 Unauthorized: bad");
  // An object without "codespaces" is a decoding error, while the empty array above is a valid
  // empty listing.
  github.enqueue("/user/codespaces", {.body = "{}"});
  EXPECT_EQ(dump(d.call("remote_codespaces_list", {{"githubToken", "t"}})),
            "err:listing codespaces failed: error decoding response body");
  // A line feed cannot stand in a header value, so the token is refused while the request is being
  // built. The count taken here shows that.
  const auto before = github.request_count();
  EXPECT_EQ(dump(d.call("remote_codespaces_list", {{"githubToken", "a\nb"}})),
            "err:listing codespaces failed: failed to parse header value");
  EXPECT_EQ(github.request_count(), before); // nothing reached the server
  EXPECT_EQ(dump(d.call("remote_codespaces_list")),
            "err:invalid args `githubToken` for command `remote_codespaces_list`: command "
            "remote_codespaces_list missing required key githubToken");
  EXPECT_EQ(dump(d.call("remote_connect_codespace", {{"name", "x"}, {"githubToken", "a\rb"}})),
            "err:codespace connect failed: failed to parse header value");
  // Comes last, since the fake answers nothing from here on. With no reply to quote, the error is
  // the bare context text.
  github.stop();
  EXPECT_EQ(dump(d.call("remote_codespaces_list", {{"githubToken", "t"}})),
            "err:listing codespaces failed: listing codespaces");
}

// Fixture with a loopback sshd, a home folder holding a default key, and a service that lists
// three codespaces, two of them with the same name.
class RemoteCodespaceSsh : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies may use sshd_ without
    // checking it.
    if (!sshd_available() || ::geteuid() != 0)
      GTEST_SKIP() << "needs /usr/sbin/sshd and root";
    fs::permissions(tmp_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    sshd_.emplace(tmp_ / "sshd");
    // The connect command takes no key argument, so the key is copied to the default name
    // id_ed25519 in the home that the test gives the core.
    const auto key = sshd_->make_key("id_cs", {"-t", "ed25519"});
    fs::create_directories(tmp_ / "home/.ssh");
    fs::copy_file(key, tmp_ / "home/.ssh/id_ed25519");
    // A handler, unlike a queued reply, serves each connect of a test. Of the two entries named
    // "127.0.0" the first is Available and the second Shutdown, so picking the wrong one would
    // show as a state error.
    github_.on("/user/codespaces", [](const RecordedRequest&) {
      return FakeReply{.body = R"({"codespaces":[{"name":"127.0.0","state":"Available"},)"
                               R"({"name":"c","state":"Shutdown"},)"
                               R"({"name":"127.0.0","state":"Shutdown"}]})"};
    });
  }
  // Needs the port of a running sshd_, so call it after SetUp. The home is a parameter because one
  // test wants a folder without keys.
  DriverOptions options(const fs::path& home) {
    return {.home = home,
            .env = {{"TARN_CODESPACES_API_URL", github_.url()},
                    {"TARN_CODESPACES_SSH_DOMAIN", "1"},
                    {"TARN_CODESPACES_SSH_PORT", std::to_string(sshd_->port())}}};
  }

  // Declared first and so destroyed last, after the server whose files lie in it.
  TempDir tmp_;
  std::optional<LoopbackSshd> sshd_;
  FakeGateway github_;
};

TEST_F(RemoteCodespaceSsh, ConnectRunAndDisconnect) {
  Driver d(options(tmp_ / "home"));
  const auto connect = [&](const std::string& name) {
    return dump(d.call("remote_connect_codespace", {{"name", name}, {"githubToken", "t"}}));
  };
  EXPECT_EQ(connect("x"), "err:codespace connect failed: codespace 'x' not found");
  // Names are compared with case: "C" does not find "c".
  EXPECT_EQ(connect("C"), "err:codespace connect failed: codespace 'C' not found");
  // The message quotes the service's own state, "Shutdown", where the listing would say "Stopped".
  EXPECT_EQ(connect("c"),
            "err:codespace connect failed: codespace 'c' is in state 'Shutdown', not Available");
  // The first of two codespaces of one name counts.
  EXPECT_EQ(connect("127.0.0"),
            ok(R"({"id":1,"kind":"codespace","label":"Codespace: 127.0.0","connected_secs":0})"));
  // The id is 1 although three connects were refused before: a refused connect takes no id.
  EXPECT_EQ(dump(d.call("remote_active_connections")),
            ok(R"([{"id":1,"kind":"codespace","label":"Codespace: 127.0.0","connected_secs":0}])"));
  // The two output streams stay apart, and a non-zero exit code is part of an "ok" result, not an
  // error.
  EXPECT_EQ(dump(d.call("remote_exec_ssh",
                        {{"connectionId", 1}, {"command", "id -un; echo e >&2; exit 4"}})),
            ok(R"({"stdout":"root\n","stderr":"e\n","exit_code":4})"));
  EXPECT_EQ(dump(d.call("remote_disconnect", {{"connectionId", 1}})), "ok:null");
  EXPECT_EQ(dump(d.call("remote_active_connections")), "ok:[]");
  // Each command made one request of its own.
  EXPECT_EQ(github_.requests_to("/user/codespaces").size(), 4u);
}

// The codespace is found and Available, but this home has no .ssh folder, so the connect fails at
// the SSH step and must leave no connection behind.
TEST_F(RemoteCodespaceSsh, NoDefaultKey) {
  fs::create_directories(tmp_ / "bare");
  Driver d(options(tmp_ / "bare"));
  EXPECT_EQ(dump(d.call("remote_connect_codespace", {{"name", "127.0.0"}, {"githubToken", "t"}})),
            "err:codespace connect failed: SSH to codespace");
  EXPECT_EQ(dump(d.call("remote_active_connections")), "ok:[]");
}

} // namespace
} // namespace tarn::test
