// Host functions answering a WebAssembly extension through the headless driver: an extension
// loaded as "probe" runs a script of host calls while activating and refuses activation with the
// answers, which the load command reports.
#include <gtest/gtest.h>

#include <cstdlib>

#define TARN_TEST_DATA_DIR TARN_SOURCE_DIR "/components/tarn-wasm/tests/data"
#include "../../components/tarn-wasm/tests/guest_build.hpp"
#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;

TEST(WasmHostGroups, ProbeAnswersThroughTheDriver) {
  Driver d;
  TempDir dir;
  auto bytes = wasm::testing::build_component(wasm::testing::read_text(
      std::filesystem::path(TARN_SOURCE_DIR) / "app/tests/data/host_groups_guest.c"));
  auto path = dir.path() / "probe.wasm";
  write_file(path, std::string(bytes.begin(), bytes.end()));
  auto load = [&](const std::string& id) {
    auto r = d.call("wasm_load_extension",
                    Value::object({{"extensionId", id}, {"wasmPath", path.string()}}));
    return r ? "ok:" + json::to_string(*r) : r.error();
  };
  EXPECT_EQ(load("plain"), "ok:null");
  const std::string storage = (d.data_home() / "tarn/global-storage/probe").string();
  const std::string want = "extension probe returned error: probe;" + storage +
                           ";ok;ok;none;ok(some());ok(none);ok(1);ok;ok(2);ok(3);ok(1);ok(1);ok(2);"
                           ";ok(3);ok(1);ok(0) ok(0);some(First);none [] some(1) none none ok;";
  EXPECT_EQ(load("probe"), want);
  EXPECT_FALSE(std::filesystem::exists(storage));
  // Every load starts from an empty host state.
  EXPECT_EQ(load("probe"), want);
  EXPECT_EQ(json::to_string(d.call("wasm_list_extensions").value()), "[\"plain\"]");
}

} // namespace
} // namespace tarn::test
