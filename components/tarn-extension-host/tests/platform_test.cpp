// The WebAssembly loading thread's body: every extension is handed to the loader in order, each
// failure is one warning, and the ready event carries the count.
#include <gtest/gtest.h>

#include <mutex>

#include "tarn/extension_host/platform.hpp"
#include "tarn/log.hpp"

namespace tarn::extension_host {
namespace {

// Stands in for the real loader. It records the id before deciding the outcome, so a failing
// extension shows up in the list too; a returned string is the failure's text and nullopt means
// success.
class FakeLoader final : public WasmExtensionLoader {
public:
  std::optional<std::string> load_extension(const extensions::DiscoveredExtension& e) override {
    loaded.push_back(e.id);
    if (e.id == "p.bad")
      return std::string("trap in activate");
    return std::nullopt;
  }
  std::vector<std::string> loaded;
};

TEST(WasmLoading, WarnsOncePerFailureAndCountsEveryExtension) {
  std::mutex mutex;
  std::vector<std::pair<log::Level, std::string>> records;
  log::set_sink([&](const log::Record& r) {
    // Records of other targets are ignored, so the exact count checked below covers this
    // component's lines alone.
    if (r.target != "tarn_lib::commands::extension_platform")
      return;
    std::lock_guard lock(mutex);
    records.emplace_back(r.level, std::string(r.message));
  });
  std::vector<extensions::DiscoveredExtension> list(3);
  // The failing extension sits in the middle, so p.c being loaded proves that a failure does not
  // end the loop.
  list[0].id = "p.a";
  list[1].id = "p.bad";
  list[2].id = "p.c";
  FakeLoader loader;
  std::vector<std::pair<std::string, std::string>> events;
  load_wasm_extensions(list, loader, list.size(),
                       [&](const std::string& name, const std::string& payload) {
                         events.emplace_back(name, payload);
                       });
  // Detaches the sink before the locals it refers to are destroyed.
  log::set_sink({});
  EXPECT_EQ(loader.loaded, (std::vector<std::string>{"p.a", "p.bad", "p.c"}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].first, log::Level::warn);
  EXPECT_EQ(records[0].second, "[platform] failed to load WASM ext p.bad: trap in activate");
  EXPECT_EQ(records[1].first, log::Level::info);
  EXPECT_EQ(records[1].second, "[platform] 3 WASM extensions loaded, emitting ready event");
  // One event is expected, with the count as text. It is 3 although p.bad failed, because it
  // covers the extensions handed over and not the successes.
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{
                        {"tarn-wasm-extensions-ready", "3"}}));
}

} // namespace
} // namespace tarn::extension_host
