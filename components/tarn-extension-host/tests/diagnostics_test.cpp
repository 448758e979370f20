// The diagnostics store without the application: a session's reports feed the summary and the
// status list, and a bisection flags the half it disables until one suspect is left.
#include <gtest/gtest.h>

#include <algorithm>

#include "tarn/extension_host/diagnostics.hpp"

namespace tarn::extension_host {
namespace {

using Ids = std::vector<std::string>;

Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

Ids concat(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The ids the status list marks as disabled by the bisection, in id order.
Ids flagged(DiagnosticsStore& store) {
  Ids out;
  for (const auto& r : store.runtime_status())
    if (r.disabled_by_bisect)
      out.push_back(r.id);
  return out;
}

TEST(DiagnosticsStore, ReportsFeedTheSummary) {
  DiagnosticsStore store;
  store.register_session({"p.a", "p.b", "p.c"});
  store.report_activated({"p.a", 2500, std::nullopt, 3, 1});
  store.report_activated({"p.b", 40, std::string("boom"), std::nullopt, std::nullopt});
  store.report_provider_call("p.c", 900);
  store.report_deactivated("p.unknown"); // ignored: no record appears
  const auto s = store.startup_summary();
  EXPECT_FALSE(s.startup_complete);
  EXPECT_EQ(s.total_extensions, 3u);
  EXPECT_EQ(s.activated_count, 1u);
  EXPECT_EQ(s.failed_count, 1u);
  EXPECT_EQ(s.slow_count, 2u); // a slow activation, and slow provider calls
  EXPECT_EQ(s.slowest_extension, "p.a");
  EXPECT_EQ(s.slowest_activation_ms, 2500u);
  const auto status = store.runtime_status();
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0].id, "p.a");
  EXPECT_EQ(status[0].provider_count, 3u);
  EXPECT_EQ(status[1].error, "boom");
  EXPECT_EQ(state_text(status[1].state), "failed");
  EXPECT_EQ(status[2].peak_provider_time_ms, 900u);
  store.mark_startup_complete();
  EXPECT_TRUE(store.startup_summary().startup_complete);
}

TEST(DiagnosticsStore, BisectionFlagsTheDisabledHalfUntilOneIsLeft) {
  DiagnosticsStore store;
  store.register_session({"p.a", "p.b", "p.c", "p.d"});
  auto none = store.bisect_start();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no activated extensions to bisect");
  for (const char* id : {"p.a", "p.b", "p.c", "p.d"})
    store.report_activated({id, 10, std::nullopt, std::nullopt, std::nullopt});

  // The suspects keep the store's own order; each round enables the first half of them.
  auto view = store.bisect_start();
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->active);
  EXPECT_EQ(view->total_rounds, 3u);
  EXPECT_EQ(sorted(view->all_extension_ids), (Ids{"p.a", "p.b", "p.c", "p.d"}));
  ASSERT_EQ(view->enabled_ids.size(), 2u);
  ASSERT_EQ(view->disabled_ids.size(), 2u);
  EXPECT_EQ(sorted(concat(view->enabled_ids, view->disabled_ids)), sorted(view->all_extension_ids));
  EXPECT_EQ(flagged(store), sorted(view->disabled_ids));

  // The cause is among the enabled half: the disabled half is cleared.
  auto bad = store.bisect_bad();
  EXPECT_TRUE(bad.active);
  EXPECT_EQ(bad.round, 1u);
  EXPECT_EQ(bad.confirmed_good, view->disabled_ids);
  EXPECT_EQ(concat(bad.enabled_ids, bad.disabled_ids), view->enabled_ids);
  EXPECT_EQ(flagged(store), bad.disabled_ids);

  const auto last = bad.enabled_ids;
  bad = store.bisect_bad();
  EXPECT_FALSE(bad.active);
  EXPECT_EQ(bad.confirmed_bad, last);
  EXPECT_TRUE(flagged(store).empty());

  store.bisect_reset();
  EXPECT_FALSE(store.bisect_state().active);
  EXPECT_TRUE(store.bisect_state().all_extension_ids.empty());
}

} // namespace
} // namespace tarn::extension_host
