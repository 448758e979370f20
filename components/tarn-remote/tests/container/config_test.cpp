/*
 * Pins down how a devcontainer.json becomes a configuration record, including the exact error
 * texts. The path has two steps: strip_comments removes comments but keeps their line feeds, and
 * decode_devcontainer reads the remaining JSON, so error lines match the file while columns count
 * in the stripped text. The tables drive these two steps directly, and the fixture at the end goes
 * through parse_devcontainer_json with real files to check how failures are wrapped.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tarn/remote/container/config.hpp"

namespace tarn::remote::container {
namespace {

// A text that decodes gives "ok", so a row that should have failed shows up as a plain mismatch
// against the wanted message.
std::string parse_error(std::string_view file_text) {
  auto r = decode_devcontainer(strip_comments(file_text));
  return r ? std::string("ok") : r.error().message();
}

TEST(StripComments, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"{\"a\": 1} // tail\n", "{\"a\": 1} \n"},
      {"// x\r\n{}", "\n{}"},
      {"// only\r{}", ""}, // a lone carriage return does not end the comment
      {"/* a\nb */{}", "\n{}"},
      {"{}/* never closed\n\n", "{}\n\n"},
      {"/* a /* b */ c */", " c */"},
      {"/* a **/x", "x"},
      {"\"//not\" \"/*no*/\"", "\"//not\" \"/*no*/\""},
      {"\"a\\\"//b\"//c", "\"a\\\"//b\""},
      {"/\"x\"", "/\"x\""},
      {"a/", "a/"},
      {"a/b", "a/b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strip_comments(c.in), c.out) << c.in;
}

TEST(DecodeDevcontainer, ErrorTable) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"// only a comment\n/* and a block */\n", "EOF while parsing a value at line 3 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"image\": \"a\",}", "trailing comma at line 1 column 15"},
      {"{} x", "trailing characters at line 1 column 4"},
      // The first */ closes the comment; " c */ {}" is left.
      {"/* a /* b */ c */ {}", "expected value at line 1 column 2"},
      {"{\"image\": \"a\",\n \"image\": \"a\"}", "duplicate field `image` at line 2 column 8"},
      {"\"img\"", "invalid type: string \"img\", expected struct DevContainerConfig at line 1 "
                  "column 5"},
      {"{\"forwardPorts\": [\"80\"]}",
       "invalid type: string \"80\", expected u16 at line 1 column 22"},
      {"{\"forwardPorts\": [70000]}",
       "invalid value: integer `70000`, expected u16 at line 1 column 23"},
      {"{\"forwardPorts\": [-1]}", "invalid value: integer `-1`, expected u16 at line 1 column 20"},
      {"{\"forwardPorts\": [8080.0]}",
       "invalid type: floating point `8080.0`, expected u16 at line 1 column 24"},
      {"{\"forwardPorts\": null}", "invalid type: null, expected a sequence at line 1 column 21"},
      {"{\"mounts\": [{\"target\": \"/t\"}]}", "missing field `source` at line 1 column 28"},
      {"{\"mounts\": [{\"source\": \"/s\"}]}", "missing field `target` at line 1 column 28"},
      {"{\"mounts\": [{\"source\": \"/s\", \"source\": \"/s\"}]}",
       "duplicate field `source` at line 1 column 37"},
      {"{\"mounts\": [[\"/s\"]]}",
       "invalid length 1, expected struct Mount with 3 elements at line 1 column 18"},
      {"{\"mounts\": [[]]}",
       "invalid length 0, expected struct Mount with 3 elements at line 1 column 14"},
      {"{\"mounts\": [[\"a\", \"b\", \"bind\", \"x\"]]}",
       "trailing characters at line 1 column 32"},
      {"{\"mounts\": [\"source=a,target=b\"]}",
       "invalid type: string \"source=a,target=b\", expected struct Mount at line 1 column 31"},
      {"{\"mounts\": [{\"source\": null, \"target\": \"b\"}]}",
       "invalid type: null, expected a string at line 1 column 27"},
      {"{\"postCreateCommand\": {\"a\": 1}}",
       "data did not match any variant of untagged enum LifecycleCommand at line 1 column 30"},
      {"{\"postStartCommand\": [\"a\", 1]}",
       "data did not match any variant of untagged enum LifecycleCommand at line 1 column 29"},
      {"{\"postAttachCommand\": true}",
       "data did not match any variant of untagged enum LifecycleCommand at line 1 column 26"},
      {"{\"remoteEnv\": {\"A\": null}}",
       "invalid type: null, expected a string at line 1 column 24"},
      {"{\"runArgs\": null}", "invalid type: null, expected a sequence at line 1 column 16"},
      {"{\"gpuSupport\": \"true\"}",
       "invalid type: string \"true\", expected a boolean at line 1 column 21"},
      {"{\"dockerComposeFile\": [\"a.yml\"]}",
       "invalid type: sequence, expected a string at line 1 column 22"},
      {"{\"features\": []}", "invalid type: sequence, expected a map at line 1 column 13"},
      {"[\"a\",null,null,null,[],[],null,null,null,{},null,{},{},[],false,1]",
       "trailing characters at line 1 column 65"},
      {"{\"image\": \"a\"\n// comment\n  \"x\": 1}", "expected `,` or `}` at line 3 column 3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(DecodeDevcontainer, AcceptedForms) {
  // Gathers the lenient cases in one text: unknown keys, a key in the wrong case, both mount
  // forms, all shapes of a lifecycle command, and a block comment that is still open at the end.
  const std::string_view text = R"({
    // the usual fields
    "name": "dev", "workspaceFolder": "/w",
    "build": {"dockerfile": "Other"},
    "Image": "ignored",
    "image": "debian:12", /* block
       comment */ "forwardPorts": [3000, 3000, 0, 65535],
    "mounts": [{"source": "/a", "target": "/b", "other": 1}, ["/c", "/d"], ["v", "/e", "volume"]],
    "postCreateCommand": "make // not a comment",
    "postStartCommand": [],
    "postAttachCommand": null,
    "features": {"ghcr.io/x/y:1": {"version": "2"}, "z": 3},
    "containerEnv": {"A": "1", "A": "2"},
    "remoteEnv": {"B": "b=c"},
    "runArgs": ["--init"],
    "gpuSupport": true,
    "remoteUser": "dev"
  }
  /* unterminated after a valid object)";
  auto c = decode_devcontainer(strip_comments(text));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->image, "debian:12");
  EXPECT_FALSE(c->dockerfile); // the "build" object's key is not the field
  // Ports are kept as written: repeats stay, and both ends of the 16-bit range, 0 and 65535, are
  // accepted.
  EXPECT_EQ(c->forward_ports, (std::vector<std::uint16_t>{3000, 3000, 0, 65535}));
  ASSERT_EQ(c->mounts.size(), 3u);
  // A mount without a type becomes "bind", in the object form as well as in the two-element array
  // form; its unknown key "other" is ignored.
  EXPECT_EQ(c->mounts[0].type, "bind");
  EXPECT_EQ(c->mounts[1].source, "/c");
  EXPECT_EQ(c->mounts[1].target, "/d");
  EXPECT_EQ(c->mounts[1].type, "bind");
  EXPECT_EQ(c->mounts[2].type, "volume");
  ASSERT_TRUE(c->post_create_command);
  EXPECT_EQ(c->post_create_command->commands(),
            (std::vector<std::string_view>{"make // not a comment"}));
  // An empty list and null differ: the list gives a command that is present with nothing to run,
  // while null leaves the field unset, as checked for the attach command below.
  ASSERT_TRUE(c->post_start_command);
  EXPECT_FALSE(c->post_start_command->is_single());
  EXPECT_TRUE(c->post_start_command->commands().empty());
  EXPECT_FALSE(c->post_attach_command);
  EXPECT_EQ(c->features.size(), 2u);
  // Within a map the last of two equal keys wins, whereas a repeated field of the record itself is
  // an error in the table above.
  EXPECT_EQ(c->container_env.at("A"), "2");
  EXPECT_EQ(c->remote_env.at("B"), "b=c");
  EXPECT_EQ(c->run_args, std::vector<std::string>{"--init"});
  EXPECT_TRUE(c->gpu_support);
  EXPECT_EQ(c->remote_user, "dev");
}

TEST(DecodeDevcontainer, ArrayFormOfTheRecord) {
  // The record may also be an array whose elements are taken in field order; fields past its end
  // get their defaults.
  auto one = decode_devcontainer("[\"img\"]");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->image, "img");
  EXPECT_FALSE(one->dockerfile);
  EXPECT_TRUE(one->forward_ports.empty());
  EXPECT_FALSE(one->gpu_support);

  // All fifteen positions are filled. Null leaves an optional field unset, but lists and maps need
  // [] or {}, because null is refused for them.
  auto full = decode_devcontainer(
      R"([null, "Dockerfile", null, "svc", [22], [], ["a","b"], null, null, {}, "u", {}, {}, [], true])");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_FALSE(full->image);
  EXPECT_EQ(full->dockerfile, "Dockerfile");
  EXPECT_EQ(full->service, "svc");
  // The seventh element is the create command; its list form keeps the two entries separate and in
  // order.
  EXPECT_EQ(full->post_create_command->commands(), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(full->remote_user, "u");
  EXPECT_TRUE(full->gpu_support);
}

class ParseFile : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test's name keep the folders of parallel runs apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("tarn-devc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Each call overwrites the same file, so a path returned earlier shows the newest text. It
  // returns the path so that the call can sit directly in the parser's argument.
  std::string write(std::string_view text) {
    auto p = (dir_ / "devcontainer.json").string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(ParseFile, MessagesAndCauses) {
  const auto missing = (dir_ / "nope.json").string();
  auto r = parse_devcontainer_json(missing);
  ASSERT_FALSE(r);
  // Reading and parsing failures carry different outer messages, "reading" with the path or
  // "parsing devcontainer.json"; the detail is always looked up in the cause.
  EXPECT_EQ(r.error().message(), "reading " + missing);
  ASSERT_TRUE(r.error().cause());
  EXPECT_EQ(r.error().cause()->message(), "No such file or directory (os error 2)");

  r = parse_devcontainer_json(write("{\"image\": \"\xff\"}"));
  // The byte 0xff cannot occur in UTF-8, so the text is refused for its encoding with a message of
  // its own and not as a JSON error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause()->message(), "stream did not contain valid UTF-8");

  r = parse_devcontainer_json(write(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parsing devcontainer.json");
  EXPECT_EQ(r.error().cause()->message(), "EOF while parsing a value at line 1 column 0");

  // Lines stay the file's lines after a multi-line comment.
  r = parse_devcontainer_json(write("{\n/* one\ntwo */\n\"gpuSupport\": 1}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause()->message(),
            "invalid type: integer `1`, expected a boolean at line 4 column 15");

  auto ok = parse_devcontainer_json(write("// c\n{\"image\": \"x\"}"));
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(ok->image, "x");
}

} // namespace
} // namespace tarn::remote::container
