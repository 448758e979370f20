// WebAssembly extension lifecycle through the headless driver: listing, unloading an unknown id,
// load failures in their step order (missing file, an import of the wrong type, activate
// answering an error) and a load, reload and unload of one component.
#include <gtest/gtest.h>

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

std::filesystem::path write_component(const TempDir& dir, const std::string& name,
                                      const std::string& overrides,
                                      const std::string& wit = wasm::testing::world_wit()) {
  auto bytes = wasm::testing::build_component(overrides, wit);
  auto path = dir.path() / name;
  write_file(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

Value load_args(const std::string& id, const std::filesystem::path& path) {
  return Value::object({{"extensionId", id}, {"wasmPath", path.string()}});
}

constexpr const char* kActivateFails = R"c(
void* tx_activate(void) {
  static _Alignas(4) struct { int disc; const char* p; int n; } r;
  r.disc = 1; r.p = "nope"; r.n = 4;
  return &r;
}
)c";

// Imports get-configuration with one string parameter instead of two.
constexpr const char* kWrongImport = R"c(
__attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name("get-configuration")))
void host_get_configuration(const char* p, int n, void* ret);
void* tx_activate(void) {
  static _Alignas(4) int area[3];
  host_get_configuration("a", 1, area);
  return tx_zero_area;
}
)c";

TEST(WasmExtensions, EmptyRuntimeAnswers) {
  Driver d;
  EXPECT_EQ(answer(d.call("wasm_list_extensions")), "ok:[]");
  EXPECT_EQ(answer(d.call("wasm_unload_extension", Value::object({{"extensionId", "x"}}))),
            "ok:null");
  EXPECT_EQ(answer(d.call("wasm_load_extension", Value::object({{"extensionId", "x"}}))),
            "invalid args `wasmPath` for command `wasm_load_extension`: command "
            "wasm_load_extension missing required key wasmPath");
}

TEST(WasmExtensions, LoadFailures) {
  Driver d;
  TempDir dir;
  const auto missing = dir.path() / "missing.wasm";
  auto r = answer(d.call("wasm_load_extension", load_args("x", missing)));
  EXPECT_TRUE(r.starts_with("failed to load wasm component " + missing.string() + ": ")) << r;

  auto wit = wasm::testing::world_wit();
  const std::string from = "get-configuration: func(p0: string, p1: string) -> option<string>;";
  wit.replace(wit.find(from), from.size(),
              "get-configuration: func(p0: string) -> option<string>;");
  auto wrong = write_component(dir, "wrong.wasm", kWrongImport, wit);
  EXPECT_EQ(answer(d.call("wasm_load_extension", load_args("wrong", wrong))),
            "failed to instantiate wrong: component imports instance "
            "`tarn:extension/host-api@0.1.0`, but a matching implementation was not found in the "
            "linker");

  auto refusing = write_component(dir, "nope.wasm", kActivateFails);
  EXPECT_EQ(answer(d.call("wasm_load_extension", load_args("nope", refusing))),
            "extension nope returned error: nope");
  EXPECT_EQ(answer(d.call("wasm_list_extensions")), "ok:[]");
}

TEST(WasmExtensions, LoadReloadUnload) {
  Driver d;
  TempDir dir;
  auto stub = write_component(dir, "stub.wasm", "");
  EXPECT_EQ(answer(d.call("wasm_load_extension", load_args("ext.one", stub))), "ok:null");
  EXPECT_EQ(answer(d.call("wasm_load_extension", load_args("ext.one", stub))), "ok:null");
  EXPECT_EQ(answer(d.call("wasm_list_extensions")), "ok:[\"ext.one\"]");

  // A failed reload keeps the loaded extension.
  auto refusing = write_component(dir, "nope.wasm", kActivateFails);
  EXPECT_EQ(answer(d.call("wasm_load_extension", load_args("ext.one", refusing))),
            "extension ext.one returned error: nope");
  EXPECT_EQ(answer(d.call("wasm_list_extensions")), "ok:[\"ext.one\"]");

  EXPECT_EQ(answer(d.call("wasm_unload_extension", Value::object({{"extensionId", "ext.one"}}))),
            "ok:null");
  EXPECT_EQ(answer(d.call("wasm_list_extensions")), "ok:[]");
}

// A componentize-js extension (it imports WASI and prints while activating) loads, and its output
// never reaches the JSON stream.
TEST(WasmExtensions, JavaScriptComponent) {
  Driver d;
  TempDir dir;
  auto bytes = wasm::testing::build_js_component();
  auto path = dir.path() / "js.wasm";
  write_file(path, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(answer(d.call("wasm_load_extension", load_args("js.ext", path))), "ok:null");
  EXPECT_EQ(answer(d.call("wasm_list_extensions")), "ok:[\"js.ext\"]");
  for (auto& e : d.events())
    EXPECT_NE(e.name, "<unparsed stdout>") << json::to_string(e.payload);
}

} // namespace
} // namespace tarn::test
