// DapMessage reading and writing: the tag scan (tag anywhere, duplicates, missing), the positional
// form, the member conversions and their exact error texts, and byte-exact writing.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tarn/dap/message.hpp"
#include "tarn/json/read.hpp"

namespace tarn::dap {
namespace {

// Gives one string for either outcome, so a table row can hold the written form or the exact error
// text. The prefix keeps an error from being taken for written output.
std::string read_then_write(std::string_view text) {
  auto m = DapMessage::read(text);
  if (!m)
    return "err:" + m.error();
  std::string out;
  m->write(out);
  return out;
}

// These names stand in the order in which the error text lists them. Adding, renaming or moving a
// variant changes that text, and this list and the next must follow.
const std::string kEvents =
    "`initialized`, `stopped`, `continued`, `exited`, `terminated`, `thread`, `output`, "
    "`breakpoint`, `module`, `loadedSource`, `process`, `capabilities`, `progressStart`, "
    "`progressUpdate`, `progressEnd`, `invalidated`, `memory`";
const std::string kCommands =
    "`initialize`, `launch`, `attach`, `disconnect`, `terminate`, `restart`, `setBreakpoints`, "
    "`setFunctionBreakpoints`, `setExceptionBreakpoints`, `dataBreakpointInfo`, "
    "`setDataBreakpoints`, `setInstructionBreakpoints`, `configurationDone`, `continue`, `next`, "
    "`stepIn`, `stepOut`, `stepBack`, `reverseContinue`, `restartFrame`, `goto`, `pause`, "
    "`stackTrace`, `scopes`, `variables`, `source`, `threads`, `terminateThreads`, `modules`, "
    "`loadedSources`, `evaluate`, `setExpression`, `setVariable`, `disassemble`, `cancel`, "
    "`completions`, `exceptionInfo`, `readMemory`, `writeMemory`";

struct Case {
  const char* text;
  std::string want; // written form, or "err:" and the error text
};

TEST(DapMessage, ReadsAndWritesTheTable) {
  // In the positional form the tag is not counted: ["event", 7] has length 1. Trailing optional
  // members may be missing, so an event passes with two elements although the text speaks of 3.
  // Numbers fail in two ways: 9223372036854775808 is one above the i64 range but still read as an
  // integer, whereas 18446744073709551616 no longer fits 64 bits and is reported as floating
  // point. Columns count from 1; the second "type" key ends at column 24.
  const Case cases[] = {
      // Tag anywhere; body null and absent alike; unknown members dropped.
      {R"({"seq":3,"type":"event","event":"stopped","body":{"threadId":1,"reason":"breakpoint"}})",
       R"({"type":"event","seq":3,"event":"stopped","body":{"reason":"breakpoint","threadId":1}})"},
      {R"({"type":"event","seq":3,"event":"stopped","body":null})",
       R"({"type":"event","seq":3,"event":"stopped"})"},
      {R"({"type":"event","seq":3,"event":"stopped","extra":[1,2]})",
       R"({"type":"event","seq":3,"event":"stopped"})"},
      // A lone surrogate from the adapter (output cut mid-character) reads as U+FFFD.
      {R"({"type":"event","seq":4,"event":"output","body":{"output":"a\udc00b"}})",
       "{\"type\":\"event\",\"seq\":4,\"event\":\"output\",\"body\":{\"output\":\"a\xEF\xBF\xBD"
       "b\"}}"},
      {R"( {"type":"request","seq":1,"command":"threads"} )",
       R"({"type":"request","seq":1,"command":"threads"})"},
      {R"({"type":"request","seq":1,"command":"threads","arguments":null})",
       R"({"type":"request","seq":1,"command":"threads"})"},
      {R"({"type":"request","seq":-5,"command":{"pause":{}},"arguments":{"b":1,"a":[true]}})",
       R"({"type":"request","seq":-5,"command":"pause","arguments":{"a":[true],"b":1}})"},
      {R"({"type":"request","seq":1,"command":{"pause":null}})",
       R"({"type":"request","seq":1,"command":"pause"})"},
      {R"({"type":"response","seq":9,"request_seq":4,"success":false,"command":"runInTerminal","message":null})",
       R"({"type":"response","seq":9,"request_seq":4,"success":false,"command":"runInTerminal"})"},
      {R"({"type":"response","seq":9,"request_seq":4,"success":true,"command":"x","message":"m\n","body":0})",
       R"({"type":"response","seq":9,"request_seq":4,"success":true,"command":"x","message":"m\n","body":0})"},
      {R"({"type":"event","seq":9223372036854775807,"event":"memory"})",
       R"({"type":"event","seq":9223372036854775807,"event":"memory"})"},
      {R"({"type":"event","seq":-9223372036854775808,"event":"memory"})",
       R"({"type":"event","seq":-9223372036854775808,"event":"memory"})"},
      // Positional form.
      {R"(["event", 7, "exited"])", R"({"type":"event","seq":7,"event":"exited"})"},
      {R"(["response",1,2,true,"c"])",
       R"({"type":"response","seq":1,"request_seq":2,"success":true,"command":"c"})"},
      {R"(["event", 7])", "err:invalid length 1, expected struct DapEvent with 3 elements"},
      {R"(["response",1,2,true])",
       "err:invalid length 3, expected struct DapResponse with 6 elements"},
      {R"(["event", 7, "exited", null, 0])",
       "err:invalid length 4, expected 3 elements in sequence"},
      {R"(["event", "x", "exited", null, 0])", "err:invalid type: string \"x\", expected i64"},
      {R"([])", "err:missing field `type` at line 1 column 2"},
      {R"([5])", "err:invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      // Member conversions: no position.
      {R"({"type":"event","seq":1.0,"event":"stopped"})",
       "err:invalid type: floating point `1.0`, expected i64"},
      {R"({"type":"event","seq":-0,"event":"stopped"})",
       "err:invalid type: floating point `-0.0`, expected i64"},
      {R"({"type":"event","seq":9223372036854775808,"event":"stopped"})",
       "err:invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"event","seq":18446744073709551616,"event":"stopped"})",
       "err:invalid type: floating point `1.8446744073709552e+19`, expected i64"},
      {R"({"type":"event","seq":"1","event":"stopped"})",
       "err:invalid type: string \"1\", expected i64"},
      {R"({"type":"response","seq":1,"request_seq":1,"success":"true","command":"c"})",
       "err:invalid type: string \"true\", expected a boolean"},
      {R"({"type":"response","seq":1,"request_seq":1,"success":true,"command":null})",
       "err:invalid type: null, expected a string"},
      {R"({"type":"response","seq":1,"request_seq":1,"success":true,"command":"c","message":5})",
       "err:invalid type: integer `5`, expected a string"},
      {R"({"type":"response","seq":1,"request_seq":1})", "err:missing field `success`"},
      {R"({"type":"response"})", "err:missing field `seq`"},
      {R"({"type":"event","seq":1})", "err:missing field `event`"},
      {R"({"type":"request","seq":1,"seq":2,"command":"next"})", "err:duplicate field `seq`"},
      // The duplicate is found before the bad value is looked at.
      {R"({"type":"request","seq":1,"command":"next","seq":"x"})", "err:duplicate field `seq`"},
      {R"({"type":"request","seq":1,"command":{"pause":1}})",
       "err:invalid type: integer `1`, expected unit"},
      {R"({"type":"request","seq":1,"command":{"pause":[]}})",
       "err:invalid type: sequence, expected unit"},
      {R"({"type":"request","seq":1,"command":{}})",
       "err:invalid value: map, expected map with a single key"},
      {R"({"type":"request","seq":1,"command":{"pause":null,"next":null}})",
       "err:invalid value: map, expected map with a single key"},
      {R"({"type":"request","seq":1,"command":7})",
       "err:invalid type: integer `7`, expected string or map"},
      {R"({"type":"request","seq":1,"command":{"Pause":null}})",
       "err:unknown variant `Pause`, expected one of " + kCommands},
      {R"({"type":"event","seq":1,"event":"debuggerWaiting"})",
       "err:unknown variant `debuggerWaiting`, expected one of " + kEvents},
      {R"({"type":"request","seq":1,"command":"runInTerminal"})",
       "err:unknown variant `runInTerminal`, expected one of " + kCommands},
      // Scan errors: with a position.
      {R"({"type":"request","type":"request","seq":1,"command":"next"})",
       "err:duplicate field `type` at line 1 column 24"},
      {R"({"Type":"request","seq":1,"command":"next"})",
       "err:missing field `type` at line 1 column 43"},
      {R"({"type":"Request"})",
       "err:unknown variant `Request`, expected one of `request`, `response`, `event` at line 1 "
       "column 17"},
      {R"({"type":1})", "err:invalid type: integer `1`, expected variant identifier at line 1 "
                        "column 9"},
      {"5", "err:invalid type: integer `5`, expected internally tagged enum DapMessage at line 1 "
            "column 1"},
      {"null", "err:invalid type: null, expected internally tagged enum DapMessage at line 1 "
               "column 4"},
      {R"("x")", "err:invalid type: string \"x\", expected internally tagged enum DapMessage at "
                 "line 1 column 3"},
      {"", "err:EOF while parsing a value at line 1 column 0"},
      {R"({"type":"event","seq":1,"event":"exited"} x)",
       "err:trailing characters at line 1 column 43"},
      {R"({"type":"event","seq":1,"event":"exited"}
 )",
       R"({"type":"event","seq":1,"event":"exited"})"},
      {R"({"type":"event","seq":1,"event":"exited")",
       "err:EOF while parsing an object at line 1 column 40"},
      // A matching error comes before the trailing characters.
      {R"({"type":"event","seq":1,"event":"nope"} x)",
       "err:unknown variant `nope`, expected one of " + kEvents},
  };
  // Uses an expectation, not an assertion, so one wrong row does not hide the rows after it; the
  // input text is printed to tell them apart.
  for (const auto& c : cases)
    EXPECT_EQ(read_then_write(c.text), c.want) << c.text;
}

TEST(DapMessage, NestingLimitCountsTheMessage) {
  // The message object is itself one level, so the body gets depth - 1 arrays: 127 means 126
  // arrays and is read, 128 means 127 arrays and is refused.
  auto nested = [](int depth) {
    std::string body(depth - 1, '[');
    body += std::string(depth - 1, ']');
    return R"({"type":"event","seq":1,"event":"output","body":)" + body + "}";
  };
  EXPECT_TRUE(DapMessage::read(nested(127)));
  auto r = DapMessage::read(nested(128));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("recursion limit exceeded at line 1 column")) << r.error();
}

TEST(DapMessage, EventWritersLeaveOutTypeAndNullBody) {
  std::string out;
  // A bare event is written without the "type" member that DapMessage puts in front. Its null body
  // is left out entirely, not written as null.
  DapEvent{4, DapEventKind::progress_start, json::Value()}.write(out);
  EXPECT_EQ(out, R"({"seq":4,"event":"progressStart"})");
  out.clear();
  DapEvent{4, DapEventKind::output, json::Value::object({{"output", "a\"\x01"}})}.write(out);
  EXPECT_EQ(out, R"({"seq":4,"event":"output","body":{"output":"a\"\u0001"}})");
  out.clear();
  // The two field helpers add one member each to an object that the caller has opened and must
  // close. That lets an event be placed among other members, here after "adapterId".
  json::Writer w(out);
  w.begin_object().key("adapterId").unsigned_int(1);
  write_dap_event_name_field(w, DapEventKind::loaded_source);
  write_dap_body_field(w, json::Value::array({1}));
  w.end_object();
  EXPECT_EQ(out, R"({"adapterId":1,"event":"loadedSource","body":[1]})");
}

TEST(DapMessage, NamesRoundTripInSetOrder) {
  // Casting each index to the enum relies on the enumerators running from 0 without gaps up to the
  // count.
  for (std::size_t i = 0; i < kDapCommandCount; ++i) {
    const auto c = static_cast<DapCommand>(i);
    EXPECT_EQ(dap_command_from_name(name_of(c)), c);
  }
  for (std::size_t i = 0; i < kDapEventKindCount; ++i) {
    const auto k = static_cast<DapEventKind>(i);
    EXPECT_EQ(dap_event_from_name(name_of(k)), k);
  }
  // A round trip would also succeed if two names were swapped, so a few are checked against fixed
  // text. The enumerator continue_ has its underscore because the plain word is a C++ keyword; the
  // name in the message has none.
  EXPECT_EQ(name_of(DapCommand::continue_), "continue");
  EXPECT_EQ(name_of(DapCommand::write_memory), "writeMemory");
  EXPECT_EQ(name_of(DapEventKind::memory), "memory");
}

// Generated records read back to themselves, and their text is stable.
TEST(DapMessage, GeneratedRecordsRoundTrip) {
  // The fixed seed makes each run generate the same records, so a failure can be repeated. Values
  // are taken with % from the raw output, which the standard fixes, and not through the library
  // distributions, whose results differ between implementations.
  std::mt19937_64 rng(12345);
  auto text = [&] {
    std::string s;
    // Takes 0 to 5 characters, most of which need care in JSON strings: quote, backslash, newline
    // and a control character. The empty string is a possible result.
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      const char pool[] = {'a', '"', '\\', '\n', '\x01', '/', ' '};
      s.push_back(pool[rng() % sizeof pool]);
    }
    // About one text in four also gets a two-byte and a four-byte UTF-8 character. They are
    // appended whole, because drawing single bytes from the pool would give invalid UTF-8.
    if (rng() % 4 == 0)
      s += "\xC3\xA9\xF0\x9F\x98\x80";
    return s;
  };
  // A lambda cannot name itself in its own initializer, so it is passed in as self. The return
  // type is spelled out because the branches return different types and the lambda calls itself.
  auto value = [&](auto& self, int depth) -> json::Value {
    // Below depth 3 just the five plain kinds are drawn, which ends the recursion: containers
    // occur at depths 0 to 3, and what they hold at depth 4 is a plain value. This stays far under
    // the nesting limit tested above.
    switch (rng() % (depth > 3 ? 5 : 7)) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      // The cast takes all 64 bits, so negative numbers and values near both ends of the range
      // turn up as well.
      return static_cast<std::int64_t>(rng());
    case 3:
      // Eighths are exact in binary, for example 5 / 8.0 = 0.625, so their decimal text is short
      // and reads back to the same number.
      return static_cast<double>(rng() % 1000) / 8.0;
    case 4:
      return text();
    case 5: {
      json::Value a = json::Value::array();
      for (int i = rng() % 3; i > 0; --i)
        a.push_back(self(self, depth + 1));
      return a;
    }
    default: {
      json::Value o = json::Value::object();
      for (int i = rng() % 3; i > 0; --i)
        o[text()] = self(self, depth + 1);
      return o;
    }
    }
  };
  for (int i = 0; i < 2000; ++i) {
    DapMessage m;
    const auto seq = static_cast<std::int64_t>(rng());
    // The three kinds take turns, which spreads the 2000 records evenly: 667 requests, 667
    // responses and 666 events.
    switch (i % 3) {
    case 0:
      // The arguments may come out as null. They are then not written at all, and reading has to
      // turn the absent member back into null for the comparison to hold.
      m.v = DapRequest{seq, static_cast<DapCommand>(rng() % kDapCommandCount), value(value, 0)};
      break;
    case 1: {
      DapResponse r{seq, -seq / 2, rng() % 2 == 0, text(), std::nullopt, value(value, 0)};
      // Half of the responses keep no message. As text() may be empty, the test also covers a
      // message that is present but empty, which must not come back as a missing one.
      if (rng() % 2)
        r.message = text();
      m.v = r;
      break;
    }
    default:
      m.v = DapEvent{seq, static_cast<DapEventKind>(rng() % kDapEventKindCount), value(value, 0)};
    }
    std::string out;
    m.write(out);
    auto back = DapMessage::read(out);
    // Asserted because the lines below use the result. The text is printed with the error, as a
    // generated record cannot be looked up in the source.
    ASSERT_TRUE(back) << out << " -> " << back.error();
    EXPECT_EQ(*back, m) << out;
    std::string again;
    // Writing the record a second time checks the text itself, such as member order and escapes,
    // which comparing the two records would not show.
    back->write(again);
    EXPECT_EQ(again, out);
  }
}

} // namespace
} // namespace tarn::dap
