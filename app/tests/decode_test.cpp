// Argument decoders: lookup rules and the exact rejection texts.
#include <gtest/gtest.h>

#include "codecs/decode.hpp"
#include "tarn/json/read.hpp"

namespace tarn::app {
namespace {

// Fixture that feeds hand-built calls straight to the decoders, with no dispatcher in between.
// Each test gets its own App on a headless backend, wraps a JSON payload in a Call through make(),
// and checks either the decoded value or the whole rejection text. The texts are compared
// character by character, so a changed word, quote or number format in a decoder fails here.
class DecodeTest : public ::testing::Test {
protected:
  // The parse result is dereferenced unchecked, so payload_json must be valid JSON. It need not be
  // an object: some tests pass an array on purpose.
  Call make(std::string command, std::string_view payload_json) {
    desktop::IncomingCall in;
    in.command = std::move(command);
    in.payload = *json::parse(payload_json);
    return Call(app_, std::move(in));
  }
  // Sets the flag but supplies no bytes, so a rejection here can only come from the kind of
  // payload, not from its content.
  Call bytes_call(std::string command) {
    desktop::IncomingCall in;
    in.command = std::move(command);
    in.bytes_payload = true;
    return Call(app_, std::move(in));
  }

  // Must stay above app_: members are initialised in declaration order and app_ is built from
  // *backend_. Destruction runs in reverse, so the backend also outlives the App.
  std::unique_ptr<desktop::Backend> backend_ = desktop::make_headless_backend();
  App app_{*backend_};
};

// A decode that wrongly succeeds becomes "<decoded>", which then shows up as a plain text
// mismatch, and error() is read only when there is an error.
template <class T> std::string error_of(const Decoded<T>& d) {
  return d ? std::string("<decoded>") : d.error();
}

// The text has a fixed frame naming key and command, followed by a cause. A key that is not found
// gives the "missing required key" cause, while a key that is found with the wrong kind of value
// gives "invalid type". Lookup is case-sensitive, so "Path" counts as missing, and so does any key
// when the payload is an array. A present null is a type error, not a missing key.
TEST_F(DecodeTest, RequiredStringRejections) {
  struct Case {
    const char* payload;
    const char* expected;
  } cases[] = {
      {R"({})", "invalid args `path` for command `read_file`: command read_file missing required key path"},
      {R"({"Path":"/a"})", "invalid args `path` for command `read_file`: command read_file missing required key path"},
      {R"([1,2])", "invalid args `path` for command `read_file`: command read_file missing required key path"},
      {R"({"path":null})", "invalid args `path` for command `read_file`: invalid type: null, expected a string"},
      {R"({"path":3})", "invalid args `path` for command `read_file`: invalid type: integer `3`, expected a string"},
      {R"({"path":[]})", "invalid args `path` for command `read_file`: invalid type: sequence, expected a string"},
      {R"({"path":{}})", "invalid args `path` for command `read_file`: invalid type: map, expected a string"},
      {R"({"path":true})", "invalid args `path` for command `read_file`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(decode_arg_string(make("read_file", c.payload), "path")), c.expected)
        << c.payload;
  // Keys the decoder was not asked for are ignored.
  auto ok = decode_arg_string(make("read_file", R"({"path":"/a","other":1})"), "path");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "/a");
}

// The kind of number is judged apart from its size: an integer outside the range is an "invalid
// value", anything that is not an integer is an "invalid type". 10.0 falls in the second group
// although it is whole.
TEST_F(DecodeTest, IntegerRangesAndClasses) {
  const std::string p = "invalid args `limit` for command `db_get_recent_files`: ";
  EXPECT_EQ(error_of(decode_arg_u32(make("db_get_recent_files", R"({"limit":-1})"), "limit")),
            p + "invalid value: integer `-1`, expected u32");
  // 4294967296 is 2^32, one more than the largest u32; the last accepted value, 4294967295, is
  // checked below.
  EXPECT_EQ(error_of(decode_arg_u32(make("db_get_recent_files", R"({"limit":4294967296})"), "limit")),
            p + "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(error_of(decode_arg_u32(make("db_get_recent_files", R"({"limit":10.0})"), "limit")),
            p + "invalid type: floating point `10.0`, expected u32");
  EXPECT_EQ(error_of(decode_arg_u32(make("db_get_recent_files", R"({"limit":"10"})"), "limit")),
            p + "invalid type: string \"10\", expected u32");
  EXPECT_EQ(*decode_arg_u32(make("db_get_recent_files", R"({"limit":4294967295})"), "limit"),
            4294967295u);

  EXPECT_EQ(error_of(decode_arg_u16(make("term_resize", R"({"cols":70000})"), "cols")),
            "invalid args `cols` for command `term_resize`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(error_of(decode_arg_u64(make("remote_disconnect", R"({"connectionId":-5})"), "connectionId")),
            "invalid args `connectionId` for command `remote_disconnect`: invalid value: integer `-5`, expected u64");
  // 2^64 - 1 has no exact double, so this passes only if the number stays an unsigned integer from
  // parsing to decoding.
  EXPECT_EQ(*decode_arg_u64(make("remote_disconnect", R"({"connectionId":18446744073709551615})"),
                            "connectionId"),
            18446744073709551615ull);
  // The message shows the parsed value, not the source text: 1e3 is read as a floating point
  // number and printed as `1000.0`.
  EXPECT_EQ(error_of(decode_arg_usize(make("random_bytes", R"({"length":1e3})"), "length")),
            "invalid args `length` for command `random_bytes`: invalid type: floating point `1000.0`, expected usize");
}

// Sets an optional argument beside a required one. An optional value of the wrong kind is still
// rejected, and the text names the inner type, "usize", with no hint that it may be left out. For
// the required i32, null and an absent key are both errors, with different causes.
TEST_F(DecodeTest, MachineWordAndSigned32) {
  const std::string lines = "invalid args `maxLines` for command `term_read`: ";
  const std::string sig = "invalid args `signal` for command `term_signal`: ";
  struct Case {
    const char* payload;
    std::string expected;
  };
  const Case usize_cases[] = {
      {R"({"maxLines":-1})", lines + "invalid value: integer `-1`, expected usize"},
      {R"({"maxLines":1.5})", lines + "invalid type: floating point `1.5`, expected usize"},
      {R"({"maxLines":"5"})", lines + "invalid type: string \"5\", expected usize"},
      {R"({"maxLines":[]})", lines + "invalid type: sequence, expected usize"},
  };
  // The two integer rows lie one step outside each end of the i32 range; the ends themselves are
  // accepted further down.
  const Case i32_cases[] = {
      {R"({"signal":"x"})", sig + "invalid type: string \"x\", expected i32"},
      {R"({"signal":2147483648})", sig + "invalid value: integer `2147483648`, expected i32"},
      {R"({"signal":-2147483649})", sig + "invalid value: integer `-2147483649`, expected i32"},
      {R"({"signal":2.0})", sig + "invalid type: floating point `2.0`, expected i32"},
      {R"({"signal":null})", sig + "invalid type: null, expected i32"},
      {R"({})", sig + "command term_signal missing required key signal"},
  };
  for (const auto& c : usize_cases)
    EXPECT_EQ(error_of(decode_arg_opt_usize(make("term_read", c.payload), "maxLines")), c.expected)
        << c.payload;
  for (const auto& c : i32_cases)
    EXPECT_EQ(error_of(decode_arg_i32(make("term_signal", c.payload), "signal")), c.expected)
        << c.payload;
  // The star unwraps only the decoding result. What is compared is the inner optional, which is
  // empty for null.
  EXPECT_EQ(*decode_arg_opt_usize(make("term_read", R"({"maxLines":null})"), "maxLines"),
            std::nullopt);
  EXPECT_EQ(
      *decode_arg_opt_usize(make("term_read", R"({"maxLines":18446744073709551615})"), "maxLines"),
      std::optional<std::size_t>(18446744073709551615ull));
  // Written as a subtraction because 2147483648 does not fit an int, so -2147483648 would be an
  // expression of a wider type.
  EXPECT_EQ(*decode_arg_i32(make("term_signal", R"({"signal":-2147483648})"), "signal"),
            -2147483647 - 1);
  EXPECT_EQ(*decode_arg_i32(make("term_signal", R"({"signal":2147483647})"), "signal"), 2147483647);
}

// Null, an absent key and a payload that is not an object all decode to an empty optional. A
// present value of another kind is still an error, and true is not taken as the integer 1.
TEST_F(DecodeTest, OptionalLookup) {
  EXPECT_EQ(*decode_arg_opt_u32(make("git_log", R"({"limit":null})"), "limit"), std::nullopt);
  EXPECT_EQ(*decode_arg_opt_u32(make("git_log", R"({})"), "limit"), std::nullopt);
  EXPECT_EQ(*decode_arg_opt_u32(make("git_log", R"([1])"), "limit"), std::nullopt);
  EXPECT_EQ(*decode_arg_opt_u32(make("git_log", R"({"limit":7})"), "limit"), 7u);
  EXPECT_EQ(error_of(decode_arg_opt_u32(make("git_log", R"({"limit":true})"), "limit")),
            "invalid args `limit` for command `git_log`: invalid type: boolean `true`, expected u32");
  EXPECT_EQ(*decode_arg_opt_string(make("git_pull", R"({"remote":"origin"})"), "remote"), "origin");
  // Null is folded into "absent" even for raw JSON, so a command that must tell the two apart
  // needs decode_arg_json instead.
  EXPECT_EQ(*decode_arg_opt_json(make("lsp_send_request", R"({"params":null})"), "params"),
            std::nullopt);
}

// Being optional does not help here: a bytes payload has no keys at all, so it is reported as an
// error and not read as an absent value.
TEST_F(DecodeTest, BytesPayloadRejectsRequiredAndOptional) {
  const std::string cause = "command git_pull expected a value for key remote but the IPC call used a bytes payload";
  EXPECT_EQ(error_of(decode_arg_opt_string(bytes_call("git_pull"), "remote")),
            "invalid args `remote` for command `git_pull`: " + cause);
  EXPECT_EQ(error_of(decode_arg_string(bytes_call("read_file"), "path")),
            "invalid args `path` for command `read_file`: command read_file expected a value for "
            "key path but the IPC call used a bytes payload");
}

// A bad element or member is reported under the key of the whole argument, with no index or member
// name. In [1,256] the 1 passes and 256 is refused as above 255.
TEST_F(DecodeTest, ListsBytesAndMaps) {
  EXPECT_EQ(*decode_arg_bytes(make("base64_encode", R"({"data":[104,105]})"), "data"),
            (std::vector<std::uint8_t>{104, 105}));
  EXPECT_EQ(error_of(decode_arg_bytes(make("base64_encode", R"({"data":[1,256]})"), "data")),
            "invalid args `data` for command `base64_encode`: invalid value: integer `256`, expected u8");
  // Text is not converted to bytes; only a JSON array of numbers is accepted.
  EXPECT_EQ(error_of(decode_arg_bytes(make("base64_encode", R"({"data":"hi"})"), "data")),
            "invalid args `data` for command `base64_encode`: invalid type: string \"hi\", expected a sequence");
  EXPECT_EQ(error_of(decode_arg_string_list(make("git_add", R"({"files":["a",1]})"), "files")),
            "invalid args `files` for command `git_add`: invalid type: integer `1`, expected a string");
  // An empty list is a valid value, distinct from a missing key.
  EXPECT_EQ(decode_arg_string_list(make("git_add", R"({"files":[]})"), "files")->size(), 0u);
  // Map members are visited in byte order of their keys: "a" is reported before "b".
  EXPECT_EQ(error_of(decode_arg_string_map(make("proxy_request", R"({"headers":{"b":1,"a":false}})"), "headers")),
            "invalid args `headers` for command `proxy_request`: invalid type: boolean `false`, expected a string");
  EXPECT_EQ(error_of(decode_arg_string_map(make("proxy_request", R"({"headers":null})"), "headers")),
            "invalid args `headers` for command `proxy_request`: invalid type: null, expected a map");
  // Three layers are unwrapped in turn: the arrow opens the decoding result, value() the optional,
  // and at() the map.
  EXPECT_EQ(decode_arg_opt_u32_map(make("textmate_load_grammar", R"({"embeddedLanguages":{"x":3}})"),
                                   "embeddedLanguages")
                ->value()
                .at("x"),
            3u);
  // A null member stays in the map as an entry, hence size 1.
  EXPECT_EQ(decode_arg_json_map(make("keymap_resolve", R"({"context":{"a":null}})"), "context")->size(), 1u);
}

TEST_F(DecodeTest, JsonArgumentKeepsPresentNull) {
  auto v = decode_arg_json(make("settings_update", R"({"value":null})"), "value");
  // Tests that decoding succeeded, not that the value is truthy; the decoded value is the JSON
  // null checked next.
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_null());
  EXPECT_EQ(error_of(decode_arg_json(make("settings_update", R"({})"), "value")),
            "invalid args `value` for command `settings_update`: command settings_update missing required key value");
}

TEST_F(DecodeTest, StringDescriptionEscapesQuotesAndControls) {
  // The escapes in the raw literal are JSON escapes, so the decoder receives a real quote,
  // backslash, tab, line feed and carriage return. The message has to escape them again, which
  // keeps it on one line.
  EXPECT_EQ(error_of(decode_arg_bool(make("mkdir", R"({"recursive":"a\"b\\c\td\ne\rf"})"), "recursive")),
            "invalid args `recursive` for command `mkdir`: invalid type: string "
            "\"a\\\"b\\\\c\\td\\ne\\rf\", expected a boolean");
}

// Missing is a local type that nothing registers, so the lookup must fail. The failure comes back
// as a value, and the string passed to state() appears in the text as the field name.
TEST_F(DecodeTest, UnregisteredStateNamesFieldAndCommand) {
  struct Missing {};
  auto call = make("profiles_load", "{}");
  auto s = call.state<Missing>("store");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "state not managed for field `store` on command `profiles_load`. You must "
                       "call `.manage()` before using this command");
}

} // namespace
} // namespace tarn::app
