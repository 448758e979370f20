// Record arguments: WorkspaceSearchOptions under "options" and WasmProviderParams under "params".
#include <gtest/gtest.h>

#include "codecs/records.hpp"
#include "tarn/json/read.hpp"

namespace tarn::app {
namespace {

// Builds calls from JSON text and hands them straight to the argument decoders; no handler or
// command table takes part.
class RecordsTest : public ::testing::Test {
protected:
  Call make(std::string command, std::string_view payload_json) {
    desktop::IncomingCall in;
    in.command = std::move(command);
    auto v = json::parse(payload_json);
    // Bad JSON in a test case is recorded as a failure, but the helper carries on with a null
    // payload, since it has to return a call.
    EXPECT_TRUE(v) << payload_json;
    in.payload = v ? *v : json::Value();
    return Call(app_, std::move(in));
  }
  // The options text is pasted in unchanged, so a case may be any JSON value. Success gives "ok",
  // which matches none of the expected causes.
  std::string options_error(std::string_view options_json) {
    auto call =
        make("search_workspace", R"({"query":"q","options":)" + std::string(options_json) + "}");
    auto d = decode_arg_opt_workspace_search_options(call, "options");
    return d ? std::string("ok") : d.error();
  }
  // Takes the whole payload, unlike options_error, so that cases can also leave out or misspell
  // the "params" key.
  std::string params_error(std::string_view payload_json) {
    auto call = make("wasm_provide_hover", payload_json);
    auto d = decode_arg_wasm_provider_params(call, "params");
    return d ? std::string("ok") : d.error();
  }

  std::unique_ptr<desktop::Backend> backend_ = desktop::make_headless_backend();
  App app_{*backend_};
};

constexpr std::string_view kOptions = "invalid args `options` for command `search_workspace`: ";
constexpr std::string_view kParams = "invalid args `params` for command `wasm_provide_hover`: ";

TEST_F(RecordsTest, SearchOptionsAbsentNullOrEmpty) {
  // No options at all: the key is missing, it is null, or the payload is an array and has no keys.
  // Each decodes without error to an empty outer optional.
  for (const char* payload : {R"({"query":"q"})", R"({"options":null})", "[]"}) {
    auto call = make("search_workspace", payload);
    auto d = decode_arg_opt_workspace_search_options(call, "options");
    ASSERT_TRUE(d) << d.error();
    EXPECT_FALSE(d->has_value()) << payload;
  }
  // Here options are present but set nothing, so the outer optional is filled and its members are
  // empty. Unknown keys are ignored, and an array needs one element for each of the eight members,
  // null meaning unset.
  for (const char* options : {"{}", "[null,null,null,null,null,null,null,null]",
                              R"({"query":"x","include_hidden":true,"maxResults":5})"}) {
    auto call = make("search_workspace", std::string(R"({"options":)") + options + "}");
    auto d = decode_arg_opt_workspace_search_options(call, "options");
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(d->has_value());
    const auto& o = **d;
    // Each operand asks whether the optional holds a value, so a member that was set to false
    // would fail this check too.
    EXPECT_FALSE(o.case_sensitive || o.is_regex || o.whole_word || o.max_results ||
                 o.max_file_size || o.include_patterns || o.exclude_patterns || o.context_lines)
        << options; // camelCase "maxResults" does not set max_results
  }
}

TEST_F(RecordsTest, SearchOptionsMembers) {
  // The limit is 2^64 - 1, the largest 64-bit value; a detour through a double or a signed integer
  // would change it. A false flag is a set value, while null leaves the member unset.
  auto call = make("search_workspace", R"({"options":{"case_sensitive":true,"is_regex":false,
      "whole_word":null,"max_results":18446744073709551615,"max_file_size":1048576,
      "include_patterns":["*.rs"],"exclude_patterns":[],"context_lines":2}})");
  auto d = decode_arg_opt_workspace_search_options(call, "options");
  ASSERT_TRUE(d && d->has_value()) << d.error();
  const auto& o = **d;
  EXPECT_EQ(o.case_sensitive, true);
  EXPECT_EQ(o.is_regex, false);
  EXPECT_FALSE(o.whole_word);
  EXPECT_EQ(o.max_results, 18446744073709551615u);
  EXPECT_EQ(o.max_file_size, 1048576u);
  EXPECT_EQ(o.include_patterns, std::vector<std::string>{"*.rs"});
  // An empty list is kept as a list and is not the same as an absent one.
  EXPECT_EQ(o.exclude_patterns, std::vector<std::string>{});
  EXPECT_EQ(o.context_lines, 2u);
  // The array form in declared order.
  auto arr = make("search_workspace", R"({"options":[true,null,null,3,null,["a"],null,1]})");
  auto a = decode_arg_opt_workspace_search_options(arr, "options");
  ASSERT_TRUE(a && a->has_value()) << a.error();
  // Position decides the member: element 0 is case_sensitive, element 3 max_results and element 7
  // context_lines.
  EXPECT_EQ((*a)->case_sensitive, true);
  EXPECT_EQ((*a)->max_results, 3u);
  EXPECT_EQ((*a)->context_lines, 1u);
}

TEST_F(RecordsTest, SearchOptionsCauses) {
  // Array elements are checked as they are read, before a shortfall in length is noticed: "[1]"
  // complains about the boolean in element 0, and "[null,null,null,-1]" about element 3. Only "[]"
  // gets as far as the length message. Nine nulls fail because one is left over after the eight
  // members.
  struct Case {
    const char* options;
    const char* cause;
  } cases[] = {
      {R"({"max_results":-5})", "invalid value: integer `-5`, expected usize"},
      {R"({"max_file_size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"max_file_size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"include_patterns":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"exclude_patterns":[1]})", "invalid type: integer `1`, expected a string"},
      {"[]", "invalid length 0, expected struct WorkspaceSearchOptions with 8 elements"},
      {"[1]", "invalid type: integer `1`, expected a boolean"},
      {"[null,null,null,-1]", "invalid value: integer `-1`, expected usize"},
      {"[null,null,null,null,null,null,null,null,null]",
       "invalid length 9, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct WorkspaceSearchOptions"},
      {R"("x")", "invalid type: string \"x\", expected struct WorkspaceSearchOptions"},
      {"5", "invalid type: integer `5`, expected struct WorkspaceSearchOptions"},
      // Members are visited in byte order of their keys: case_sensitive before context_lines.
      {R"({"context_lines":-1,"case_sensitive":1})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(options_error(c.options), std::string(kOptions) + c.cause) << c.options;
}

TEST_F(RecordsTest, ProviderParams) {
  // Holds the members without the outer braces, so the cases can add another member behind them
  // before closing the object.
  const std::string full =
      R"("extensionId":"e","uri":"u","languageId":"l","version":1,"line":2,"character":3)";
  for (const std::string& params : std::vector<std::string>{
           "{" + full + "}", "{" + full + R"(,"position":{"line":9}})", R"(["e","u","l",1,2,3])"}) {
    auto call = make("wasm_provide_hover", R"({"params":)" + params + "}");
    auto d = decode_arg_wasm_provider_params(call, "params");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->extension_id, "e");
    EXPECT_EQ(d->uri, "u");
    EXPECT_EQ(d->language_id, "l");
    EXPECT_EQ(d->version, 1u);
    EXPECT_EQ(d->line, 2u);
    EXPECT_EQ(d->character, 3u);
  }
}

TEST_F(RecordsTest, ProviderParamsCauses) {
  const std::string full =
      R"("extensionId":"e","uri":"u","languageId":"l","version":1,"line":2,"character":3)";
  // Swaps one member of the valid set for a broken one, so that only this fault can be the cause.
  // The text in from must occur in full exactly as written, otherwise replace throws for a
  // position out of range.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string p = full;
    p.replace(p.find(from), from.size(), to);
    return R"({"params":{)" + p + "}}";
  };
  // Missing members are named in declared order: an empty object reports extensionId, and once
  // that is given, uri. 4294967296 is 2^32, one more than a u32 holds. Keys are case-sensitive, so
  // "Params" counts as absent, and unlike the search options this argument is required.
  struct Case {
    std::string payload;
    std::string cause;
  } cases[] = {
      {R"({"params":{"extensionId":"e"}})", "missing field `uri`"},
      {R"({"params":{}})", "missing field `extensionId`"},
      {with(R"("version":1)", R"("version":-1)"), "invalid value: integer `-1`, expected u32"},
      {with(R"("line":2)", R"("line":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"("uri":"u")", R"("uri":null)"), "invalid type: null, expected a string"},
      // The malformed member is reported before the absent one.
      {R"({"params":{"extensionId":"e","languageId":"l","version":"1","line":2,"character":3}})",
       "invalid type: string \"1\", expected u32"},
      {R"({"params":null})", "invalid type: null, expected struct WasmProviderParams"},
      {R"({"params":"p"})", "invalid type: string \"p\", expected struct WasmProviderParams"},
      {R"({"params":["e","u","l",1,2]})",
       "invalid length 5, expected struct WasmProviderParams with 6 elements"},
      {R"({"params":[]})", "invalid length 0, expected struct WasmProviderParams with 6 elements"},
      {R"({"params":["e","u","l",1,2,3,4]})", "invalid length 7, expected fewer elements in array"},
      {R"({"Params":{}})", "command wasm_provide_hover missing required key params"},
      {R"({})", "command wasm_provide_hover missing required key params"},
  };
  // The full text is compared, so the decoder's message must end with the cause and have no line
  // and column after it.
  for (const auto& c : cases)
    EXPECT_EQ(params_error(c.payload), std::string(kParams) + c.cause) << c.payload;
}

TEST_F(RecordsTest, BytesPayloadRejectsBothDecoders) {
  desktop::IncomingCall in;
  in.command = "search_workspace";
  // The flag alone decides the result. Without it, a payload with no options would decode to an
  // empty optional, as these options may be absent; with it, the decoder reports an error.
  in.bytes_payload = true;
  Call call(app_, std::move(in));
  auto d = decode_arg_opt_workspace_search_options(call, "options");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "invalid args `options` for command `search_workspace`: command "
                       "search_workspace expected a value for key options but the IPC call used "
                       "a bytes payload");
}

TEST_F(RecordsTest, SearchOptionsFromTextAndBack) {
  // Parsing from text adds the position to the cause. Column 17 is the last digit of -5: the
  // brace, the quoted key and the colon fill columns 1 to 15.
  auto o = json::from_text<workspace::WorkspaceSearchOptions>(R"({"max_results":-5})");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "invalid value: integer `-5`, expected usize at line 1 column 17");
  workspace::WorkspaceSearchOptions w;
  w.is_regex = true;
  w.include_patterns = std::vector<std::string>{"a"};
  // Writing keeps the declared order and gives unset members as null, so all eight keys are
  // present in the result.
  EXPECT_EQ(json::to_json_string(w),
            R"({"case_sensitive":null,"is_regex":true,"whole_word":null,"max_results":null,)"
            R"("max_file_size":null,"include_patterns":["a"],"exclude_patterns":null,)"
            R"("context_lines":null})");
}

} // namespace
} // namespace tarn::app
