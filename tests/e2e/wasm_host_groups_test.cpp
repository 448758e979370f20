// Host functions answering a WebAssembly extension through the headless driver: an extension
// loaded as "probe" runs a script of host calls while activating and refuses activation with the
// answers, which the load command reports; extensions loaded under other ids stay loaded and run
// one host call per "wasm_execute_command_all" (op as command id, '|'-separated arguments).
#include <gtest/gtest.h>

#include <cstdlib>

#define TARN_TEST_DATA_DIR TARN_SOURCE_DIR "/components/tarn-wasm/tests/data"
#include "../../components/tarn-wasm/tests/guest_build.hpp"
#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;

std::string answer(const std::expected<Value, std::string>& r) {
  return r ? "ok:" + json::to_string(*r) : r.error();
}

std::filesystem::path write_guest(const TempDir& dir) {
  auto bytes = wasm::testing::build_component(wasm::testing::read_text(
      std::filesystem::path(TARN_SOURCE_DIR) / "app/tests/data/host_groups_guest.c"));
  auto path = dir.path() / "groups.wasm";
  write_file(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

// Loaded extensions driven one host call at a time.
class Loaded {
public:
  Loaded(Driver& d, std::filesystem::path wasm) : d_(d), wasm_(std::move(wasm)) {}

  std::string load(const std::string& id) {
    return answer(d_.call("wasm_load_extension",
                          Value::object({{"extensionId", id}, {"wasmPath", wasm_.string()}})));
  }
  std::string unload(const std::string& id) {
    return answer(d_.call("wasm_unload_extension", Value::object({{"extensionId", id}})));
  }
  // The answers of every loaded extension, in load order, as "id=answer" joined by "; ".
  std::string run(const std::string& op, const std::string& args = "") {
    auto r =
        d_.call("wasm_execute_command_all", Value::object({{"commandId", op}, {"args", args}}));
    if (!r)
      return r.error();
    std::string all;
    for (auto& e : *r) {
      if (!all.empty())
        all += "; ";
      all += e.at("extensionId").get<std::string>() + "=" + e.at("result").get<std::string>();
    }
    return all;
  }
  std::string active_editor(const Value& args) {
    return answer(d_.call("wasm_on_active_editor_changed", args));
  }

private:
  Driver& d_;
  std::filesystem::path wasm_;
};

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

TEST(WasmHostGroups, EditorsFollowTheEditorsReports) {
  Driver d;
  TempDir dir;
  Loaded x(d, write_guest(dir));
  ASSERT_EQ(x.load("one"), "ok:null");
  const std::string none = "none [] some(1) none none ok";
  EXPECT_EQ(x.run("editors"), "one=" + none);
  EXPECT_EQ(x.active_editor(Value::object({{"uri", "file:///w/a.rs"}})), "ok:null");
  // An extension loaded after the report knows no active editor until the next one.
  ASSERT_EQ(x.load("two"), "ok:null");
  const std::string a = "some(file:///w/a.rs) [file:///w/a.rs] some(1) none none ok";
  EXPECT_EQ(x.run("editors"), "one=" + a + "; two=" + none);
  // The URI is kept as sent, whether or not it names a document.
  EXPECT_EQ(x.active_editor(Value::object({{"uri", "untitled:Untitled-1"}})), "ok:null");
  const std::string u = "some(untitled:Untitled-1) [untitled:Untitled-1] some(1) none none ok";
  EXPECT_EQ(x.run("editors"), "one=" + u + "; two=" + u);
  EXPECT_EQ(x.active_editor(Value::object({{"uri", nullptr}})), "ok:null");
  EXPECT_EQ(x.run("editors"), "one=" + none + "; two=" + none);
}

TEST(WasmHostGroups, LoadedExtensionsKeepSeparateState) {
  Driver d;
  TempDir dir;
  Loaded x(d, write_guest(dir));
  ASSERT_EQ(x.load("one"), "ok:null");
  ASSERT_EQ(x.load("two"), "ok:null");

  // Source controls and resource groups draw from one counter per extension.
  EXPECT_EQ(x.run("scm-create", "git|Git"), "one=ok(1); two=ok(1)");
  EXPECT_EQ(x.run("scm-group", "1|staged|Staged"), "one=ok(2); two=ok(2)");
  EXPECT_EQ(x.run("scm-create", "hg|Hg|root"), "one=ok(3); two=ok(3)");
  EXPECT_EQ(x.run("two/scm-create", "git|Git"), "one=-; two=ok(4)");
  EXPECT_EQ(x.run("scm-group", "9|g|G"), "one=ok(4); two=ok(5)");

  // Test controllers: a disposed id is not given again; runs count on their own.
  EXPECT_EQ(x.run("one/controller-create", "c|C"), "one=ok(1); two=-");
  EXPECT_EQ(x.run("one/controller-create", "c|C"), "one=ok(2); two=-");
  EXPECT_EQ(x.run("one/controller-dispose", "1"), "one=; two=-");
  EXPECT_EQ(x.run("controller-create", "c|C"), "one=ok(3); two=ok(1)");
  EXPECT_EQ(x.run("run-create", "1|r"), "one=ok(1); two=ok(1)");
  for (auto [op, args] : {std::pair{"run-started", "1|a"},
                          {"run-passed", "1|a|7"},
                          {"run-failed", "1|b|boom"},
                          {"run-skipped", "1|c"},
                          {"run-end", "1"}})
    EXPECT_EQ(x.run(op, args), "one=; two=") << op;

  // Messages, output channels and diagnostics answer at once and leave the extension usable.
  EXPECT_EQ(x.run("warn-actions", "m|First|Second"), "one=some(First); two=some(First)");
  EXPECT_EQ(x.run("warn-actions", "m"), "one=none; two=none");
  EXPECT_EQ(x.run("append-line", "a|lower"), "one=; two=");
  EXPECT_EQ(x.run("append-line", "A|upper"), "one=; two=");
  EXPECT_EQ(x.run("channel-clear", "a"), "one=; two=");
  EXPECT_EQ(x.run("publish", "file:///w/a.rs|2|first"), "one=; two=");
  EXPECT_EQ(x.run("publish", "file:///w/a.rs|1|second"), "one=; two=");
  EXPECT_EQ(x.run("one/clear-all"), "one=; two=-");
  EXPECT_EQ(x.run("watch", "**/*.rs"), "one=ok(0) ok(0); two=ok(0) ok(0)");

  // Storage, secrets and state: per extension, and gone with the unload.
  EXPECT_EQ(x.run("storage-set", "k|v"), "one=ok; two=ok");
  EXPECT_EQ(x.run("two/storage-set", "k|w"), "one=-; two=ok");
  EXPECT_EQ(x.run("secrets-store", "s|"), "one=ok; two=ok");
  EXPECT_EQ(x.run("ws-set", "w|1"), "one=ok; two=ok");
  EXPECT_EQ(x.run("gl-set", "g|1"), "one=ok; two=ok");
  EXPECT_EQ(x.run("storage-get", "k"), "one=some(v); two=some(w)");
  EXPECT_EQ(x.run("storage-get", "s"), "one=none; two=none");
  EXPECT_EQ(x.run("secrets-get", "s"), "one=ok(some()); two=ok(some())");
  EXPECT_EQ(x.run("one/storage-delete", "k"), "one=ok; two=-");
  EXPECT_EQ(x.run("storage-get", "k"), "one=none; two=some(w)");
  EXPECT_EQ(x.run("notebook-open", "n"), "one=ok(1); two=ok(1)");

  EXPECT_EQ(x.unload("two"), "ok:null");
  ASSERT_EQ(x.load("two"), "ok:null");
  EXPECT_EQ(x.run("storage-get", "k"), "one=none; two=none");
  EXPECT_EQ(x.run("secrets-get", "s"), "one=ok(some()); two=ok(none)");
  EXPECT_EQ(x.run("ws-get", "w"), "one=some(1); two=none");
  EXPECT_EQ(x.run("gl-get", "g"), "one=some(1); two=none");
  // Counters start again only in the new load.
  EXPECT_EQ(x.run("scm-create", "git|Git"), "one=ok(5); two=ok(1)");
  EXPECT_EQ(x.run("notebook-open", "n"), "one=ok(2); two=ok(1)");
  EXPECT_EQ(x.run("controller-create", "c|C"), "one=ok(4); two=ok(1)");
}

} // namespace
} // namespace tarn::test
