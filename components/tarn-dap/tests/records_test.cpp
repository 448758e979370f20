// Capabilities, exception filters and the body records: defaults, optional members, the
// positional form, integer range and the exact error texts; writers' member sets and order.
#include <gtest/gtest.h>

#include <string>

#include "tarn/dap/capabilities.hpp"
#include "tarn/dap/records.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::dap {
namespace {

// ASSERT_TRUE cannot be used in a function that returns a value, so malformed text records a
// failure and the test goes on with a default Value, which the readers see as JSON null.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Reads and writes back in one step, so a table row can compare either outcome as one string.
// Written records start with "{", so the "err:" prefix cannot be mistaken for a successful result.
std::string caps(std::string_view text) {
  auto c = Capabilities::read(parse(text));
  if (!c)
    return "err:" + c.error();
  std::string out;
  c->write(out);
  return out;
}

// The expected output is cut in two where exceptionBreakpointFilters is written, because that
// member is left out when it has no value. This half holds the five flags before it and ends with
// a comma, so either the filters or kRest can follow directly.
const std::string kAllFalse =
    R"("supportsConfigurationDoneRequest":false,"supportsFunctionBreakpoints":false,)"
    R"("supportsConditionalBreakpoints":false,"supportsHitConditionalBreakpoints":false,)"
    R"("supportsEvaluateForHovers":false,)";
// The 29 flags after the filters, with no trailing comma because the last one closes the object.
// With the five before and the filters themselves, the record has 35 positions. A new capability
// has to be added here at its place in the written order.
const std::string kRest =
    R"("supportsStepBack":false,"supportsSetVariable":false,"supportsRestartFrame":false,)"
    R"("supportsGotoTargetsRequest":false,"supportsStepInTargetsRequest":false,)"
    R"("supportsCompletionsRequest":false,"supportsModulesRequest":false,)"
    R"("supportsRestartRequest":false,"supportsExceptionOptions":false,)"
    R"("supportsValueFormattingOptions":false,"supportsExceptionInfoRequest":false,)"
    R"("supportTerminateDebuggee":false,"supportSuspendDebuggee":false,)"
    R"("supportsDelayedStackTraceLoading":false,"supportsLoadedSourcesRequest":false,)"
    R"("supportsLogPoints":false,"supportsTerminateThreadsRequest":false,)"
    R"("supportsTerminateRequest":false,"supportsDataBreakpoints":false,)"
    R"("supportsReadMemoryRequest":false,"supportsWriteMemoryRequest":false,)"
    R"("supportsDisassembleRequest":false,"supportsCancelRequest":false,)"
    R"("supportsBreakpointLocationsRequest":false,"supportsClipboardContext":false,)"
    R"("supportsSteppingGranularity":false,"supportsInstructionBreakpoints":false,)"
    R"("supportsExceptionFilterOptions":false,"supportsSingleThreadExecutionRequests":false)";

TEST(Capabilities, Table) {
  const std::string empty = "{" + kAllFalse + kRest + "}";
  EXPECT_EQ(caps("{}"), empty);
  // A null filter list counts as absent, while a null flag is an error in the table below.
  EXPECT_EQ(caps(R"({"unknown":{"x":[1]},"exceptionBreakpointFilters":null})"), empty);
  // An empty array is the positional form with every element missing, and all of them have
  // defaults.
  EXPECT_EQ(caps("[]"), empty);
  // An empty list is not the same as an absent one: it is kept and written as [].
  EXPECT_EQ(caps(R"({"exceptionBreakpointFilters":[]})"),
            "{" + kAllFalse + R"("exceptionBreakpointFilters":[],)" + kRest + "}");
  // Input order does not matter and the unknown x is dropped. The two booleans are filled in as
  // false and written, whereas the absent description and conditionDescription are left out.
  EXPECT_EQ(caps(R"({"exceptionBreakpointFilters":[{"label":"L","filter":"f","x":1}]})"),
            "{" + kAllFalse +
                R"("exceptionBreakpointFilters":[{"filter":"f","label":"L","default":false,)"
                R"("supportsCondition":false}],)" +
                kRest + "}");
  // Positions follow the order filter, label, description, default, supportsCondition,
  // conditionDescription. The second filter stops after its two required values, and the remaining
  // four take their defaults.
  EXPECT_EQ(caps(R"({"exceptionBreakpointFilters":[["f","L","d",true,true,"c"],["g","M"]]})"),
            "{" + kAllFalse +
                R"("exceptionBreakpointFilters":[{"filter":"f","label":"L","description":"d",)"
                R"("default":true,"supportsCondition":true,"conditionDescription":"c"},)"
                R"({"filter":"g","label":"M","default":false,"supportsCondition":false}],)" +
                kRest + "}");
  // Checks that position 0 lands in the first flag and does not spill into the next one.
  auto t = Capabilities::read(parse("[true]"));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->supports_configuration_done_request);
  EXPECT_FALSE(t->supports_function_breakpoints);
  // Sets the very last flag, and one whose key begins with "support" rather than "supports"; a
  // reader that expected the regular spelling would skip it as unknown and leave it false.
  auto last = Capabilities::read(parse(R"({"supportsSingleThreadExecutionRequests":true,
                                          "supportTerminateDebuggee":true})"));
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->supports_single_thread_execution_requests);
  EXPECT_TRUE(last->support_terminate_debuggee);

  // Exact texts, so rewording a reader's error breaks these rows. A filter array needs only its
  // first two values, yet the message for a shorter one names all 6 elements; one that is too long
  // gets a different text. An empty filter object reports filter, the first required member, and
  // not label.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"supportsStepBack":null})", "invalid type: null, expected a boolean"},
      {R"({"supportsStepBack":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"exceptionBreakpointFilters":5})", "invalid type: integer `5`, expected a sequence"},
      // The member whose key sorts first is reported.
      {R"({"supportsStepBack":1,"exceptionBreakpointFilters":5})",
       "invalid type: integer `5`, expected a sequence"},
      {R"({"exceptionBreakpointFilters":[{"filter":"f"}]})", "missing field `label`"},
      {R"({"exceptionBreakpointFilters":[{}]})", "missing field `filter`"},
      {R"({"exceptionBreakpointFilters":[{"filter":"f","label":null}]})",
       "invalid type: null, expected a string"},
      {R"({"exceptionBreakpointFilters":[{"filter":"f","label":"l","default":null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"exceptionBreakpointFilters":[["f"]]})",
       "invalid length 1, expected struct ExceptionBreakpointsFilter with 6 elements"},
      {R"({"exceptionBreakpointFilters":[[]]})",
       "invalid length 0, expected struct ExceptionBreakpointsFilter with 6 elements"},
      {R"({"exceptionBreakpointFilters":[["f","l",null,false,false,null,1]]})",
       "invalid length 7, expected fewer elements in array"},
      {R"({"exceptionBreakpointFilters":["f"]})",
       "invalid type: string \"f\", expected struct ExceptionBreakpointsFilter"},
      {"null", "invalid type: null, expected struct Capabilities"},
      {"true", "invalid type: boolean `true`, expected struct Capabilities"},
  };
  // The ASSERT ends the test at the first row that reads successfully, since error() may only be
  // called on a failed result.
  for (const auto& [text, want] : errors) {
    auto r = Capabilities::read(parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
  // One element more than the 35 positions. Index 5 is the filter list, where false would be a
  // type error reported in place of the length, so it gets null and the reader reaches the surplus
  // element.
  std::string thirty_six = "[";
  for (int i = 0; i < 36; ++i)
    thirty_six += std::string(i ? "," : "") + (i == 5 ? "null" : "false");
  thirty_six += "]";
  EXPECT_EQ(caps(thirty_six), "err:invalid length 36, expected fewer elements in array");
}

// The counterpart of caps for records that come in lists. The result goes through a json::Value,
// so the expected texts have their keys in alphabetical order, not in the order of the input or of
// the positional form.
template <class T> std::string list(std::string_view text) {
  auto r = T::read_list(parse(text));
  if (!r)
    return "err:" + r.error();
  return json::to_string(T::write_list(std::move(*r)));
}

TEST(BodyRecords, Table) {
  const std::pair<std::string, std::string> frames[] = {
      {R"([{"id":1,"name":"main","line":3,"column":0,"moduleId":"m","x":1,)"
       R"("source":{"path":"/a.c","name":"a.c","sourceReference":0,"origin":"o","presentationHint":"h"}}])",
       R"([{"column":0,"id":1,"line":3,"moduleId":"m","name":"main",)"
       R"("source":{"name":"a.c","origin":"o","path":"/a.c","presentationHint":"h","sourceReference":0}}])"},
      {R"([{"id":1,"name":"f","line":3,"column":1,"moduleId":7,"endLine":null}])",
       R"([{"column":1,"id":1,"line":3,"moduleId":7,"name":"f"}])"},
      {R"([{"id":1,"name":"f","line":3,"column":1,"moduleId":null,"source":{}}])",
       R"([{"column":1,"id":1,"line":3,"name":"f","source":{}}])"},
      {R"([[1,"f",null,3,1]])", R"([{"column":1,"id":1,"line":3,"name":"f"}])"},
      {R"([{"id":1,"name":"f","line":3}])", "err:missing field `column`"},
      {R"([[1,"f",null,3]])", "err:invalid length 4, expected struct StackFrame with 9 elements"},
      {R"({"id":1})", "err:invalid type: map, expected a sequence"},
      {R"([{"id":1,"name":"f","line":3,"column":1,"source":{"sourceReference":9223372036854775808}}])",
       "err:invalid value: integer `9223372036854775808`, expected i64"},
      {R"([{"id":1,"name":"f","line":3,"column":1,"source":{"sourceReference":7.0}}])",
       "err:invalid type: floating point `7.0`, expected i64"},
      {R"([{"id":1,"name":"f","line":3,"column":1,"source":["n","p",null,null,null,null]}])",
       "err:invalid length 6, expected fewer elements in array"},
      {R"([{"id":1,"name":"f","line":3,"column":1,"source":5}])",
       "err:invalid type: integer `5`, expected struct Source"},
  };
  for (const auto& [in, want] : frames)
    EXPECT_EQ(list<StackFrame>(in), want) << in;

  // Unlike the optional members of a stack frame, the two variable counts are written as null when
  // absent.
  EXPECT_EQ(list<Scope>(R"([{"name":"Locals","variablesReference":5,"expensive":false}])"),
            R"([{"expensive":false,"indexedVariables":null,"name":"Locals",)"
            R"("namedVariables":null,"variablesReference":5}])");
  EXPECT_EQ(list<Scope>(R"([{"name":"L","variablesReference":5}])"),
            "err:missing field `expensive`");
  EXPECT_EQ(list<Breakpoint>(R"([{"verified":true,"id":null,"source":{"path":"/x"}}])"),
            R"([{"source":{"path":"/x"},"verified":true}])");
  EXPECT_EQ(list<Breakpoint>(R"([{"id":2}])"), "err:missing field `verified`");
  // An empty hint is kept and gains lazy:false. Within one variable the absent counts become null,
  // while the absent type and memoryReference are left out.
  EXPECT_EQ(list<Variable>(R"([{"name":"x","value":"1","variablesReference":0,)"
                           R"("presentationHint":{}}])"),
            R"([{"indexedVariables":null,"name":"x","namedVariables":null,)"
            R"("presentationHint":{"lazy":false},"value":"1","variablesReference":0}])");
  EXPECT_EQ(list<Variable>(R"([{"name":"x","value":"1","variablesReference":0,"type":"int",)"
                           R"("presentationHint":{"kind":"data","attributes":["readOnly"],)"
                           R"("lazy":true},"namedVariables":2,"memoryReference":"0x1"}])"),
            R"([{"indexedVariables":null,"memoryReference":"0x1","name":"x","namedVariables":2,)"
            R"("presentationHint":{"attributes":["readOnly"],"kind":"data","lazy":true},)"
            R"("type":"int","value":"1","variablesReference":0}])");
  // A numeric value is not converted to text.
  EXPECT_EQ(list<Variable>(R"([{"name":"x","value":1,"variablesReference":0}])"),
            "err:invalid type: integer `1`, expected a string");
  // An absent lazy means false, but an explicit null is an error.
  EXPECT_EQ(list<Variable>(R"([{"name":"x","value":"1","variablesReference":0,)"
                           R"("presentationHint":{"lazy":null}}])"),
            "err:invalid type: null, expected a boolean");
  EXPECT_EQ(list<Variable>(R"([{"name":"x","value":"1","variablesReference":0,)"
                           R"("presentationHint":{"attributes":[1]}}])"),
            "err:invalid type: integer `1`, expected a string");
  // Both forms may be mixed within one list.
  EXPECT_EQ(list<Thread>(R"([{"id":1,"name":"main"},[2,"t"]])"),
            R"([{"id":1,"name":"main"},{"id":2,"name":"t"}])");
  // One bad element fails the whole list; the valid first thread is not returned.
  EXPECT_EQ(list<Thread>(R"([{"id":1,"name":"main"},{"id":2}])"), "err:missing field `name`");
}

TEST(BodyRecords, SourceAndHintReaders) {
  // The result has two layers: the outer one tells whether reading failed, the inner one whether
  // there is a value. Null is a successful read of nothing, hence the single dereference here and
  // the double one below.
  EXPECT_EQ(*Source::read(json::Value()), std::nullopt);
  EXPECT_EQ(*VariablePresentationHint::read(json::Value()), std::nullopt);
  auto s = Source::read(parse(R"(["n","p"])"));
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->name, "n");
  EXPECT_EQ((*s)->path, "p");
  EXPECT_EQ(Source::read(parse(R"({"sourceReference":-1})")).value()->source_reference, -1);
  // The member already holds 1, which shows that write replaces an existing value. The reference
  // is the largest i64; passing through a double would round it up to 9223372036854775808.
  json::Value obj = json::Value::object({{"source", 1}});
  Source::write(Source{.name = "n", .source_reference = 9223372036854775807}, obj);
  EXPECT_EQ(json::to_string(obj),
            R"({"source":{"name":"n","sourceReference":9223372036854775807}})");
}

TEST(BodyRecords, SourceBreakpointList) {
  // A null pointer stands for a missing member and gives no list without an error, while a pointer
  // to a JSON null is a type error.
  EXPECT_EQ(SourceBreakpoint::read_list(nullptr).value(), std::nullopt);
  const json::Value null;
  auto r = SourceBreakpoint::read_list(&null);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: null, expected a sequence");
  // The double dereference passes the result and then the optional, which is set here because the
  // pointer is never null.
  auto text = [](std::string_view in) {
    const auto v = parse(in);
    auto l = SourceBreakpoint::read_list(&v);
    if (!l)
      return "err:" + l.error();
    return json::to_string(SourceBreakpoint::write_list(std::move(**l)));
  };
  EXPECT_EQ(text(R"([{"line":10,"column":null,"zz":1}])"), R"([{"line":10}])");
  // The null in fourth position is skipped and leaves no member, and a lone line number is enough.
  EXPECT_EQ(text(R"([[10,2,"c",null,"log"],[11]])"),
            R"([{"column":2,"condition":"c","line":10,"logMessage":"log"},{"line":11}])");
  EXPECT_EQ(text(R"([[]])"),
            "err:invalid length 0, expected struct SourceBreakpoint with 5 elements");
  // The second element lacks its line, so the first breakpoint is lost with it.
  EXPECT_EQ(text(R"([{"line":10},{"column":1}])"), "err:missing field `line`");
}

} // namespace
} // namespace tarn::dap
