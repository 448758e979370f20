// Input from outside never ends the core: deeply nested or long structures, huge texts and a
// hostile environment each get an answer (a result or the command's error text), and the process
// goes on serving the next request.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "driver.hpp"
#include "fake_gateway.hpp"
#include "tarn/json/write.hpp"
#ifndef TARN_HTTP_SERVER_SCRIPT
// Used only when the build passes no path of its own. It joins adjacent literals, so
// TARN_SOURCE_DIR must itself be a string literal, and it stands before the include so that the
// header sees it.
#define TARN_HTTP_SERVER_SCRIPT TARN_SOURCE_DIR "/tests/support/http_server.py"
#endif
#include "test_http_server.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  // Reserving the final size up front spares the large inputs repeated reallocation; n = 0 gives
  // an empty string.
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i)
    out += piece;
  return out;
}

// What a case expects: an error text, or a check of the result.
struct Expect {
  // When set, this decides the case and `ok` is not called. A case with neither this nor `any`
  // must fill `ok`, since calling an empty std::function throws.
  std::optional<std::string> error;
  std::function<bool(const Value&)> ok;
  bool any = false; // any answer will do (the result depends on the machine)
};

Expect error(std::string text) {
  return {.error = std::move(text)};
}
Expect result(std::function<bool(const Value&)> check) {
  return {.ok = std::move(check)};
}

// Checks `any` first, then the error, then the predicate. A failed ASSERT leaves only this helper,
// so the caller still goes on to expect_alive.
void expect_answer(const std::string& name, const std::expected<Value, std::string>& got,
                   const Expect& want) {
  if (want.any)
    return;
  if (want.error) {
    // Must be an ASSERT: error() may be read only when no value is held, just as *got needs one.
    ASSERT_FALSE(got) << name << ": " << json::to_string(*got);
    EXPECT_EQ(got.error(), *want.error) << name;
  } else {
    ASSERT_TRUE(got) << name << ": " << got.error();
    // The printed result is cut to 300 characters, so a huge answer does not flood the log.
    EXPECT_TRUE(want.ok(*got)) << name << ": " << json::to_string(*got).substr(0, 300);
  }
}

// The process still answers: a second, ordinary request after each case.
void expect_alive(Driver& d, const std::string& name) {
  auto next = d.call("uuid_v4");
  ASSERT_TRUE(next) << name << ": no answer after the case";
  // A UUID in text form is 32 hex digits and 4 hyphens.
  EXPECT_EQ(next->get<std::string>().size(), 36u) << name;
}

TEST(OutsideInput, DeepInputsAnswer) {
  TempDir t;
  // A name that backtracking over ".ignore" wildcards took exponential time on.
  write_file(t / "ws/.ignore", repeat("*a", 12) + "*b\n");
  // The pattern needs a "b" and the name has none, so the file is not ignored and the search must
  // find its one needle. Trying every placement of the pattern's 12 letters among 60 would take
  // over 10^12 attempts.
  write_file(t / ("ws/" + std::string(60, 'a')), "needle\n");
  // An extension whose manifest opens 100,000 nested tables.
  write_file(t / "home/.tarn/extensions/deep/tarn.toml", "[" + repeat("a.", 99999) + "a]\n");
  // A valid neighbour of the deep one: it shows that one unusable manifest does not cost the
  // others their place in the answer.
  write_file(t / "home/.tarn/extensions/plain/package.json",
             R"({"name":"plain","version":"1.0.0","publisher":"p","main":"m.js"})");
  write_file(t / "home/.tarn/extensions/plain/m.js", "");

  struct Case {
    std::string name;
    std::string cmd;
    Value args;
    Expect want;
  };
  const Case cases[] = {
      {"query over 50,000 open brackets", "syntax_tokenize",
       json::Object{{"language", "rust"}, {"source", "fn f() { " + std::string(50000, '(')}},
       error("tree-sitter parse failed")},
      {"JSONC edit path of 100,000 elements", "settings_modify_jsonc",
       json::Object{{"input", "{}"}, {"path", json::Array(100000, Value("a"))}, {"value", 1}},
       error("path has more than 127 elements")},
      {"shell-open target of 300,000 characters",
       "plugin:shell|open",
       json::Object{{"path", "tel:" + std::string(300000, '1')}},
       {.any = true}},
      {"ignore-file wildcards against a long name", "search_workspace",
       json::Object{{"root", (t / "ws").string()}, {"query", "needle"}},
       result([](const Value& v) { return v.is_array() && v.size() == 1; })},
      {"extension manifest nested 100,000 deep",
       "extension_platform_init_data",
       {},
       result([](const Value& v) {
         // The deep manifest yields nothing; the other extension is still described.
         const std::string text = v.is_string() ? v.get<std::string>() : "";
         // "p.plain" is the publisher and name from package.json joined by a dot. An answer that
         // is not a string became "" above and fails here.
         return text.find("p.plain") != std::string::npos && text.find("deep") == std::string::npos;
       })},
  };
  DriverOptions o;
  o.home = t / "home";
  // One process serves all the cases, so each also runs after whatever the earlier ones left
  // behind. The extensions are written before it starts.
  Driver d(std::move(o));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answer(c.name, d.call(c.cmd, c.args), c.want);
    expect_alive(d, c.name);
  }
}

// `count` short sentences.
std::string sentences(std::size_t count) {
  // The running number keeps every sentence distinct while the item repeats every 97: sentence 97
  // is about item 0 again.
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += "Sentence number " + std::to_string(i) + " talks about item " + std::to_string(i % 97) +
           ". ";
  return out;
}

TEST(OutsideInput, HugeInputsAnswer) {
  TempDir t;
  fs::create_directories(t / "ws");
  // Declared before the driver, so it is destroyed after it and the gateway outlives the process
  // that calls it.
  FakeGateway gw;
  struct Case {
    std::string name;
    std::string cmd;
    Value args;
    Expect want;
  };
  // The second glob needs 100,000 letters and a "b" from a path of 2,000 "a", so false is the
  // right answer. The 6,000 sentences come to about 250,000 characters, far below the
  // maxHistoryChars given.
  const Case cases[] = {
      {"glob of 200,000 characters against a path as long", "glob_match",
       json::Object{{"pattern", std::string(200000, 'a')}, {"path", std::string(200000, 'a')}},
       result([](const Value& v) { return v == Value(true); })},
      {"glob of 100,000 stars", "glob_match",
       json::Object{{"pattern", repeat("*a", 100000) + "b"}, {"path", std::string(2000, 'a')}},
       result([](const Value& v) { return v == Value(false); })},
      // The run's summary for the memory condenses the 6,000 sentences without an N x N matrix.
      {"agent run with one message of 6,000 sentences", "agent_run",
       json::Object{{"args",
                     json::Object{
                         {"gatewayUrl", gw.url() + "/"},
                         {"accessKey", "key"},
                         {"userToken", "tok"},
                         {"deviceId", "dev"},
                         {"model", "m1"},
                         {"workspaceRoot", (t / "ws").string()},
                         {"maxHistoryChars", 100'000'000},
                         {"messages", json::Array{Value(json::Object{
                                          {"role", "user"}, {"content", sentences(6000)}})}},
                     }}},
       result([](const Value& v) { return v.is_string(); })},
  };
  DriverOptions o;
  o.home = t / "home";
  o.env = {{"TARN_DATA_DIR", (t / "data").string()}};
  Driver d(std::move(o));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answer(c.name, d.call(c.cmd, c.args), c.want);
    expect_alive(d, c.name);
  }
}

TEST(OutsideInput, HostileEnvironmentAnswers) {
  TempDir t;
  // Never created, so opening a file for writing beneath it fails with "No such file or
  // directory", error 2.
  const std::string missing = (t / "no-such-folder").string();
  // The content is no valid package on purpose: the expected error comes from writing the
  // temporary file, before the content could matter.
  write_file(t / "served/x.vsix", "not a package");
  TestHttpServer server({.root = t / "served"});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  write_file(t / "ws/.devcontainer/devcontainer.json", R"({"image":"x"})");
  // A socket path longer than a Unix socket address holds (107 bytes).
  const std::string socket = (t / std::string(120, 's')).string();
  // The folder is searched for a package left there by a download that fell back to it when TMPDIR
  // was missing. A matching file present before the test would fail it too.
  const fs::path cwd = fs::current_path();
  auto vsix_in_cwd = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cwd, ec))
      if (e.path().filename().string().starts_with("tarn-") && e.path().extension() == ".vsix")
        return true;
    // Also the answer when the folder cannot be opened, as the error code overload then yields an
    // empty range.
    return false;
  };

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
    std::string cmd;
    Value args;
    Expect want;
  };
  // Shared by the three cases that must write a temporary file.
  const std::vector<std::pair<std::string, std::string>> no_tmp = {
      {"TMPDIR", missing}, {"TARN_NODE_BINARY", "/usr/bin/node"}};
  const Case cases[] = {
      {"host start with a missing TMPDIR",
       no_tmp,
       {},
       "extension_platform_bootstrap",
       {},
       error("failed to write init data file: No such file or directory (os error 2)")},
      {"host restart with a missing TMPDIR",
       no_tmp,
       {},
       "extension_platform_restart",
       {},
       error("failed to write init data file: No such file or directory (os error 2)")},
      {"download with a missing TMPDIR",
       no_tmp,
       {},
       "install_extension_from_url",
       json::Object{{"url", base + "x.vsix"}},
       error("write tempfile: No such file or directory (os error 2)")},
      {"Docker socket path too long",
       {{"DOCKER_HOST", "unix://" + socket}},
       {},
       "remote_connect_container",
       json::Object{{"configPath", (t / "ws/.devcontainer/devcontainer.json").string()}},
       error("container connect failed: connecting to Docker daemon")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment is given to a process at its start, so unlike the tests above each case gets
    // its own driver and fresh options.
    DriverOptions o;
    o.home = t / "home";
    o.env = c.env;
    o.unset_env = c.unset;
    Driver d(std::move(o));
    expect_answer(c.name, d.call(c.cmd, c.args), c.want);
    expect_alive(d, c.name);
    // Checked after every case, so a stray file is reported under the first case that left it.
    EXPECT_FALSE(vsix_in_cwd()) << c.name;
  }
}

} // namespace
} // namespace tarn::test
