// Activation diagnostics and the extension bisection through the headless driver: the reports,
// the four views, the slow rule's bounds, argument rejections, and the bisection's halving, flags
// and endings.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "driver.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;
using Ids = std::vector<std::string>;

// The parse result is dereferenced unchecked, so the text must be valid JSON. Parsing also folds
// repeated keys into one, so input with duplicate keys has to go through `call_text` instead.
Value args(std::string_view text) {
  return *json::parse(text);
}

// Calls that must succeed; the answer.
Value ok(Driver& d, const std::string& cmd, std::string_view a = "{}") {
  auto r = d.call(cmd, args(a));
  EXPECT_TRUE(r) << cmd << " " << a << ": " << r.error();
  return r ? *r : Value();
}

// Reports a successful activation with just the two required fields. The id is pasted into the
// JSON text without escaping, so it must hold no quotes or backslashes.
void activated(Driver& d, const std::string& id, std::uint64_t ms) {
  ok(d, "extension_report_activated",
     R"({"report":{"extensionId":")" + id + R"(","activationTimeMs":)" + std::to_string(ms) + "}}");
}

// Keeps the order of the JSON array, which the bisection checks depend on. Each element must be a
// string.
Ids strings(const Value& v) {
  Ids out;
  for (const auto& s : v)
    out.push_back(s.get<std::string>());
  return out;
}

// Gives a copy of the first record with this id, or a null value when there is none, so a test can
// check absence with `is_null`.
Value find(const Value& list, const std::string& id) {
  for (const auto& e : list)
    if (e["id"] == id)
      return e;
  return Value();
}

TEST(ExtensionDiagnostics, FreshStoreIsEmpty) {
  Driver d;
  // With no records the totals are 0, but the slowest extension and the startup time are null,
  // which keeps "none yet" apart from a measured 0.
  EXPECT_EQ(json::to_string(ok(d, "extension_startup_summary")),
            R"({"activatedCount":0,"failedCount":0,"slowCount":0,"slowestActivationMs":0,)"
            R"("slowestExtension":null,"startupComplete":false,"startupTimeMs":null,)"
            R"("totalActivationTimeMs":0,"totalExtensions":0})");
  for (const char* q :
       {"extension_slow_extensions", "extension_runtime_profile", "extension_runtime_status"})
    EXPECT_EQ(json::to_string(ok(d, q)), "[]") << q;
  // Only activated extensions can be suspects, so on an empty store the start is an error rather
  // than an empty bisection.
  auto r = d.call("extension_bisect_start");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no activated extensions to bisect");
  // Startup complete without a session: 0, not null.
  EXPECT_EQ(ok(d, "extension_mark_startup_complete"), 0);
  // The answer 0 is also stored: the summary repeats it and now counts startup as complete.
  auto s = ok(d, "extension_startup_summary");
  EXPECT_EQ(s["startupTimeMs"], 0);
  EXPECT_EQ(s["startupComplete"], true);
}

TEST(ExtensionDiagnostics, ReportsShapeRecordsAndViews) {
  Driver d;
  // The repeated "a.x" makes one record, so this registers four. With "new" and "err.only",
  // created by later reports, the store ends up with the six records checked below.
  ok(d, "extension_register_session", R"({"extensionIds":["a.x","a.x","b.y","Z.z","a"]})");
  activated(d, "a.x", 2000); // slow at the bound
  activated(d, "b.y", 1999); // not slow
  ok(d, "extension_report_activated",
     R"({"report":{"extensionId":"a","activationTimeMs":5,"providerCount":3,"commandCount":4}})");
  // Two provider calls averaging exactly 500 ms: slow.
  ok(d, "extension_report_provider_call", R"({"extensionId":"b.y","durationMs":400})");
  // (400 + 600) / 2 = 500.0, which reaches the provider bound although b.y's activation of 1999 ms
  // stays below the activation bound.
  ok(d, "extension_report_provider_call", R"({"extensionId":"b.y","durationMs":600})");
  // A call of 0 ms on a fresh record: one call, average 0.0, not slow.
  ok(d, "extension_report_provider_call", R"({"extensionId":"new","durationMs":0})");
  // An error on an unknown id creates a discovered record.
  ok(d, "extension_report_error", R"({"extensionId":"err.only","error":"boom"})");
  // A deactivation of an unknown id creates nothing.
  EXPECT_EQ(ok(d, "extension_report_deactivated", R"({"extensionId":"ghost"})"), nullptr);
  // A failure after a success keeps the earlier time and stamp.
  activated(d, "Z.z", 10);
  // Taken before the failure is reported, so that the activation stamp can be compared with the
  // one afterwards.
  auto before = find(ok(d, "extension_runtime_status"), "Z.z");
  // The array gives the id, time and error by position, and the two counts may be null. The time
  // of 77 ms is dropped in favour of the earlier 10.
  ok(d, "extension_report_activated",
     R"({"report":["Z.z",77,"failed to load",null,null]})"); // the array form
  // Deactivating changes the status and sets a stamp but keeps the counts and the activation time,
  // which the summary still adds up.
  ok(d, "extension_report_deactivated", R"({"extensionId":"a"})");

  auto status = ok(d, "extension_runtime_status");
  Ids ids;
  for (const auto& e : status)
    ids.push_back(e["id"].get<std::string>());
  // The status view is sorted by id in byte order, so the capital Z comes before the lower-case
  // ids. Registration order plays no part.
  EXPECT_EQ(ids, (Ids{"Z.z", "a", "a.x", "b.y", "err.only", "new"}));
  // The fraction of a second may be missing or have 3, 6 or 9 digits, and UTC is written as
  // +00:00, not as Z.
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)");
  auto z = find(status, "Z.z");
  EXPECT_EQ(z["status"], "failed");
  EXPECT_EQ(z["activationTimeMs"], 10);
  EXPECT_EQ(z["activatedAt"], before["activatedAt"]);
  EXPECT_TRUE(std::regex_match(z["activatedAt"].get<std::string>(), stamp));
  EXPECT_EQ(z["error"], "failed to load");
  EXPECT_EQ(z["errorCount"], 1);
  auto a = find(status, "a");
  EXPECT_EQ(a["status"], "deactivated");
  EXPECT_TRUE(std::regex_match(a["deactivatedAt"].get<std::string>(), stamp));
  EXPECT_EQ(a["providerCount"], 3);
  EXPECT_EQ(a["commandCount"], 4);
  auto err = find(status, "err.only");
  // The full text pins each member of a record that has seen nothing but an error: it stays
  // "discovered", and the times that were never reported are null, not 0.
  EXPECT_EQ(
      json::to_string(err),
      R"({"activatedAt":null,"activationTimeMs":null,"commandCount":0,"deactivatedAt":null,)"
      R"("disabledByBisect":false,"error":"boom","errorCount":1,"id":"err.only","isSlow":false,)"
      R"("providerCount":0,"status":"discovered"})");
  EXPECT_EQ(find(status, "a.x")["isSlow"], true);
  // Slow through its provider average alone, since 1999 ms is one below the activation bound.
  EXPECT_EQ(find(status, "b.y")["isSlow"], true);
  // The deactivation of an unknown id succeeded without leaving a record.
  EXPECT_TRUE(find(status, "ghost").is_null());

  // Slowest activation first: 2000 ms before 1999 ms. "Z.z", "a", "new" and "err.only" reach
  // neither bound and are left out.
  auto slow = ok(d, "extension_slow_extensions");
  ASSERT_EQ(slow.size(), 2u);
  EXPECT_EQ(slow[0]["id"], "a.x");
  EXPECT_EQ(
      json::to_string(slow[1]),
      R"({"activationTimeMs":1999,"avgProviderTimeMs":500.0,"errorCount":0,"id":"b.y",)"
      R"("isSlow":true,"peakProviderTimeMs":600,"totalProviderCalls":2,"totalProviderTimeMs":1000})");

  auto profile = ok(d, "extension_runtime_profile");
  // The profile covers every record, including the failed, deactivated and merely discovered ones.
  ASSERT_EQ(profile.size(), 6u);
  Ids order;
  for (const auto& e : profile)
    order.push_back(e["id"].get<std::string>());
  // By activation time, then by provider time: "new" and "err.only" both have 0 ms activation,
  // neither provider time beats the other's 0.
  EXPECT_EQ(Ids(order.begin(), order.begin() + 4), (Ids{"a.x", "b.y", "Z.z", "a"}));
  auto fresh = find(profile, "new");
  // The activation time that the status view gives as null is 0 here, and the average is printed
  // as a fraction, 0.0.
  EXPECT_EQ(
      json::to_string(fresh),
      R"({"activationTimeMs":0,"avgProviderTimeMs":0.0,"errorCount":0,"id":"new","isSlow":false,)"
      R"("peakProviderTimeMs":0,"totalProviderCalls":1,"totalProviderTimeMs":0})");

  auto summary = ok(d, "extension_startup_summary");
  // The total is 2000 + 1999 + 10 + 5 = 4014, so the failed "Z.z" and the deactivated "a" still
  // add their times. `activatedCount` is 2 because it takes the current status, which leaves a.x
  // and b.y.
  EXPECT_EQ(json::to_string(summary),
            R"({"activatedCount":2,"failedCount":1,"slowCount":2,"slowestActivationMs":2000,)"
            R"("slowestExtension":"a.x","startupComplete":false,"startupTimeMs":null,)"
            R"("totalActivationTimeMs":4014,"totalExtensions":6})");
  const auto ms = ok(d, "extension_mark_startup_complete");
  EXPECT_TRUE(ms.is_number_unsigned());
  // The summary repeats the time answered by the mark, so it is stored at that moment and not
  // measured again on each read.
  EXPECT_EQ(ok(d, "extension_startup_summary")["startupTimeMs"], ms);

  // A new session drops everything.
  ok(d, "extension_register_session", R"({"extensionIds":[]})");
  summary = ok(d, "extension_startup_summary");
  EXPECT_EQ(summary["totalExtensions"], 0);
  EXPECT_EQ(summary["startupComplete"], false);
  EXPECT_EQ(summary["startupTimeMs"], nullptr);
}

TEST(ExtensionDiagnostics, CountersSaturateAndTwentyFiveSlowRecordsAreAllListed) {
  Driver d;
  // The largest unsigned 64-bit number, 2^64 - 1.
  const std::string max = "18446744073709551615";
  ok(d, "extension_report_provider_call", R"({"extensionId":"s","durationMs":)" + max + "}");
  ok(d, "extension_report_provider_call", R"({"extensionId":"s","durationMs":)" + max + "}");
  // Adding t2's 5 ms to this would wrap round to 4; the total has to stop at the maximum.
  activated(d, "t1", 18446744073709551615ull);
  activated(d, "t2", 5);
  auto s = find(ok(d, "extension_runtime_profile"), "s");
  // Compared as text, so the number must come back with all its digits, which a double could not
  // hold. Two maximal calls would wrap to 2^64 - 2, while the count of calls still rises to 2.
  EXPECT_EQ(json::to_string(s["totalProviderTimeMs"]), max);
  EXPECT_EQ(s["totalProviderCalls"], 2);
  EXPECT_EQ(json::to_string(ok(d, "extension_startup_summary")["totalActivationTimeMs"]), max);

  // Drops the earlier records. "s" and "t1" are slow themselves and would otherwise join the 25
  // counted below.
  ok(d, "extension_register_session", R"({"extensionIds":[]})");
  // Times from 2000 to 2024 ms are all at or above the bound, and all differ, so the order is
  // fixed: slow24 first, slow0 last.
  for (int i = 0; i < 25; ++i)
    activated(d, "slow" + std::to_string(i), 2000 + static_cast<std::uint64_t>(i));
  auto slow = ok(d, "extension_slow_extensions");
  ASSERT_EQ(slow.size(), 25u);
  EXPECT_EQ(slow[0]["id"], "slow24");
  EXPECT_EQ(slow[24]["id"], "slow0");
}

TEST(ExtensionDiagnostics, BadArgumentsAreRejectedBeforeTheStore) {
  Driver d;
  // Each pair is an argument text and its exact error: an array one element short, a negative
  // time, a missing time, a provider count of 2^32 (one above the largest u32), and no report at
  // all. The last error names the missing key of the command, not a field of the report.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"report":["a",1,null,null]})",
       "invalid args `report` for command `extension_report_activated`: invalid length 4, expected "
       "struct ExtensionActivationReport with 5 elements"},
      {R"({"report":{"extensionId":"a","activationTimeMs":-1}})",
       "invalid args `report` for command `extension_report_activated`: invalid value: integer "
       "`-1`, expected u64"},
      {R"({"report":{"extensionId":"a"}})",
       "invalid args `report` for command `extension_report_activated`: missing field "
       "`activationTimeMs`"},
      {R"({"report":{"extensionId":"a","activationTimeMs":1,"providerCount":4294967296}})",
       "invalid args `report` for command `extension_report_activated`: invalid value: integer "
       "`4294967296`, expected u32"},
      {R"({})", "invalid args `report` for command `extension_report_activated`: command "
                "extension_report_activated missing required key report"},
  };
  for (const auto& [a, error] : cases) {
    auto r = d.call("extension_report_activated", args(a));
    ASSERT_FALSE(r) << a;
    EXPECT_EQ(r.error(), error);
  }
  // A key given twice inside the report is refused as written (a parsed value keeps one).
  for (const auto& [a, error] : {
           std::pair<std::string, std::string>{
               R"({"report":{"extensionId":"a","activationTimeMs":1,"activationTimeMs":2}})",
               "invalid args `report` for command `extension_report_activated`: duplicate field "
               "`activationTimeMs`"},
           {R"({"report":{"extensionId":"a","extensionId":"b","activationTimeMs":1}})",
            "invalid args `report` for command `extension_report_activated`: duplicate field "
            "`extensionId`"},
       }) {
    // Sends the text as written. Going through `args` would merge the repeated keys before the
    // core could see them.
    auto r = d.call_text("extension_report_activated", a);
    ASSERT_FALSE(r) << a;
    EXPECT_EQ(r.error(), error);
  }
  // Just the start of the message is compared: it names the argument and the command, and the
  // wording after that is left open.
  auto neg =
      d.call("extension_report_provider_call", args(R"({"extensionId":"a","durationMs":-5})"));
  ASSERT_FALSE(neg);
  EXPECT_TRUE(neg.error().starts_with("invalid args `durationMs` for command "
                                      "`extension_report_provider_call`: "))
      << neg.error();
  // A single string is not taken as a list of one id.
  auto list = d.call("extension_register_session", args(R"({"extensionIds":"a"})"));
  EXPECT_FALSE(list);
  // An object with an extra key is accepted; nothing above touched the store.
  EXPECT_TRUE(d.call_text("extension_report_activated",
                          R"({"report":{"extensionId":"a","activationTimeMs":1,"extra":true}})"));
  EXPECT_EQ(ok(d, "extension_startup_summary")["totalExtensions"], 1);
}

// The view of a bisection, compactly: active, round, totalRounds, enabled, disabled, bad, good.
struct View {
  bool active;
  // Counts the halvings made so far. A lone suspect is settled without one, so its round stays 0
  // even after an answer.
  int round;
  // Follows the suspects still left, not the number at the start: the base-2 logarithm rounded up,
  // plus 1. Five suspects give 3 + 1 = 4, and the three left after one "good" give 2 + 1 = 3.
  int total;
  Ids enabled, disabled, bad, good;
};

// Compares the lists in order, so `all` must be the order in which the store took the suspects.
// Most checks print the whole view on failure, since one wrong member is hard to judge alone.
void expect_view(const Value& v, const View& e, const Ids& all) {
  EXPECT_EQ(v["active"], e.active) << json::to_string(v);
  EXPECT_EQ(v["round"], e.round) << json::to_string(v);
  EXPECT_EQ(v["totalRounds"], e.total) << json::to_string(v);
  EXPECT_EQ(strings(v["allExtensionIds"]), all);
  EXPECT_EQ(strings(v["enabledIds"]), e.enabled) << json::to_string(v);
  EXPECT_EQ(strings(v["disabledIds"]), e.disabled) << json::to_string(v);
  EXPECT_EQ(strings(v["confirmedBad"]), e.bad) << json::to_string(v);
  EXPECT_EQ(strings(v["confirmedGood"]), e.good) << json::to_string(v);
}

// Ids with a flag set, sorted.
Ids flagged(Driver& d) {
  // Does no sorting of its own: the status view already lists its records by id. Expected values
  // must therefore be sorted before they are compared with this.
  Ids out;
  for (const auto& e : ok(d, "extension_runtime_status"))
    if (e["disabledByBisect"] == true)
      out.push_back(e["id"].get<std::string>());
  return out;
}

Ids sorted(Ids v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The half-open range from `from` up to but not including `to`; `to` must not exceed the size.
Ids slice(const Ids& v, std::size_t from, std::size_t to) {
  return Ids(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
}

// Starts a bisection over `n` activated extensions (plus records in every other state, which
// never become suspects) and gives the order the store took them in.
Ids start(Driver& d, int n) {
  // Registering clears the records of an earlier session and leaves "disc" as discovered. "fail"
  // and "gone" below add a failed and a deactivated record, so a start that took more than the
  // activated ones would show up in the list.
  ok(d, "extension_register_session", R"({"extensionIds":["disc"]})");
  for (int i = 0; i < n; ++i)
    activated(d, "e" + std::to_string(i), 10);
  ok(d, "extension_report_activated",
     R"({"report":{"extensionId":"fail","activationTimeMs":1,"error":"x"}})");
  activated(d, "gone", 1);
  ok(d, "extension_report_deactivated", R"({"extensionId":"gone"})");
  // The order is read from the answer because the tests do not assume how the store arranges its
  // suspects.
  auto v = ok(d, "extension_bisect_start");
  return strings(v["allExtensionIds"]);
}

TEST(ExtensionBisection, SequencesOfAnswers) {
  struct Case {
    int n;
    std::string answers; // "b" bad, "g" good
    // Expected view after the last answer, with ids given as positions in the taken order.
    bool active;
    int round, total;
    // Positions in order of confirmation, not sorted: with five suspects and "bb", the first
    // answer clears 2, 3, 4 and the second clears 1, giving {2, 3, 4, 1}.
    std::vector<int> enabled, disabled, bad, good;
  };
  // Half the suspects, rounded down but at least one, stay enabled. Five give {0, 1} enabled and
  // {2, 3, 4} disabled. "Good" clears the enabled ones, leaving three suspects split into {2} and
  // {3, 4}; "bad" instead clears the disabled ones, leaving {0} and {1}. Once one suspect is left
  // the bisection ends and everything is enabled again.
  const Case cases[] = {
      {1, "", true, 0, 1, {0}, {}, {}, {}},
      {1, "b", false, 0, 1, {0}, {}, {0}, {}},
      {1, "g", false, 0, 1, {0}, {}, {}, {}},
      {2, "", true, 0, 2, {0}, {1}, {}, {}},
      {2, "b", false, 1, 1, {0, 1}, {}, {0}, {1}},
      {2, "g", false, 1, 1, {0, 1}, {}, {}, {0}},
      {5, "", true, 0, 4, {0, 1}, {2, 3, 4}, {}, {}},
      {5, "g", true, 1, 3, {2}, {3, 4}, {}, {0, 1}},
      {5, "gg", true, 2, 2, {3}, {4}, {}, {0, 1, 2}},
      {5, "ggg", false, 3, 1, {0, 1, 2, 3, 4}, {}, {}, {0, 1, 2, 3}}, // the last one is not "bad"
      {5, "b", true, 1, 2, {0}, {1}, {}, {2, 3, 4}},
      {5, "bb", false, 2, 1, {0, 1, 2, 3, 4}, {}, {0}, {2, 3, 4, 1}},
      {5, "bbb", false, 2, 1, {0, 1, 2, 3, 4}, {}, {0}, {2, 3, 4, 1}}, // finished: no change
      {9, "", true, 0, 5, {0, 1, 2, 3}, {4, 5, 6, 7, 8}, {}, {}},
      {16, "", true, 0, 5, {0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14, 15}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " suspects, answers '" + c.answers + "'");
    Driver d;
    const Ids all = start(d, c.n);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(c.n));
    // Compares the set of ids and ignores their order. Both sides are sorted as text, so "e10"
    // standing before "e2" does no harm with 16 suspects.
    EXPECT_EQ(sorted(all), sorted([&] {
                Ids ids;
                for (int i = 0; i < c.n; ++i)
                  ids.push_back("e" + std::to_string(i));
                return ids;
              }()));
    Value v;
    // The answers' own views are overwritten by the state query that follows, so a case with no
    // answers is checked the same way as the others.
    for (char a : c.answers)
      v = ok(d, a == 'b' ? "extension_bisect_bad" : "extension_bisect_good");
    v = ok(d, "extension_bisect_state");
    // Turns positions in the taken order into ids, so the table can be written without knowing
    // that order.
    auto pick = [&](const std::vector<int>& pos) {
      Ids out;
      for (int p : pos)
        out.push_back(all[static_cast<std::size_t>(p)]);
      return out;
    };
    expect_view(
        v,
        {c.active, c.round, c.total, pick(c.enabled), pick(c.disabled), pick(c.bad), pick(c.good)},
        all);
    // The flags on the records must agree with the view. After an ending the disabled list is
    // empty, so this also checks that the flags were cleared.
    EXPECT_EQ(flagged(d), sorted(pick(c.disabled)));
  }
}

TEST(ExtensionBisection, ResetRestartAndSessions) {
  Driver d;
  // Answers before any start: an inactive, empty view, no flags.
  for (const char* cmd :
       {"extension_bisect_bad", "extension_bisect_good", "extension_bisect_state"})
    expect_view(ok(d, cmd), {false, 0, 0, {}, {}, {}, {}}, {});

  // Of four suspects two are enabled; "good" clears them and leaves two, so the bisection is still
  // running when it is started again.
  Ids all = start(d, 4);
  auto v = ok(d, "extension_bisect_good");
  EXPECT_EQ(v["round"], 1);
  // A new start begins afresh from the activated extensions.
  activated(d, "late", 1);
  // The four earlier extensions and "late" make five suspects: those cleared in the previous run
  // are back, and round and results start from nothing.
  v = ok(d, "extension_bisect_start");
  EXPECT_EQ(v["round"], 0);
  EXPECT_EQ(v["allExtensionIds"].size(), 5u);
  EXPECT_TRUE(v["confirmedGood"].empty());
  all = strings(v["allExtensionIds"]);
  // Five suspects keep the first two enabled, so positions 2, 3 and 4 carry the flag.
  EXPECT_EQ(flagged(d), sorted(slice(all, 2, 5)));

  // A new session keeps the bisection but its records carry no flags.
  ok(d, "extension_register_session", R"({"extensionIds":["e0","e1"]})");
  // The bisection holds its own list of five ids, apart from the records: e0 and e1 exist again as
  // fresh ones and the other three are not in the store at all.
  v = ok(d, "extension_bisect_state");
  EXPECT_EQ(v["active"], true);
  EXPECT_EQ(v["allExtensionIds"].size(), 5u);
  EXPECT_TRUE(flagged(d).empty());
  // A start with nothing activated fails and leaves the running bisection alone.
  auto none = d.call("extension_bisect_start");
  // The new session's records are just discovered, so there is nothing to bisect, although the old
  // bisection still lists its suspects.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no activated extensions to bisect");
  EXPECT_EQ(ok(d, "extension_bisect_state")["active"], true);

  // The reset answers null and brings back the same empty view as before any start, not the view
  // of a finished bisection.
  EXPECT_EQ(ok(d, "extension_bisect_reset"), nullptr);
  expect_view(ok(d, "extension_bisect_state"), {false, 0, 0, {}, {}, {}, {}}, {});
  EXPECT_TRUE(flagged(d).empty());
}

} // namespace
} // namespace tarn::test
