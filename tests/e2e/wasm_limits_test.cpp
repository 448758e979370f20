// Guests that spin where a host function places its result, loop on host calls, or answer more
// than the host may hold, through the headless driver: each call ends with its limit's error, the
// other extensions still answer, and the runtime serves on.
#include <gtest/gtest.h>

#define TARN_TEST_DATA_DIR TARN_SOURCE_DIR "/components/tarn-wasm/tests/data"
#include "../../components/tarn-wasm/tests/guest_build.hpp"
#include "driver.hpp"
#include "tarn/json/write.hpp"
#include "wasm_provider_guests.hpp"

namespace tarn::test {
namespace {

using json::Value;
using namespace std::chrono_literals;

std::string answer(const std::expected<Value, std::string>& r) {
  return r ? "ok:" + json::to_string(*r) : r.error();
}

// The guest's realloc spins while a host function places its answer (env-app-name's text), in
// provide-folding-ranges and provide-definition, and with kSpinInActivate in activate too.
constexpr const char* kSpinningRealloc = R"c(
#define TX_CUSTOM_REALLOC
__attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name("env-app-name")))
void host_app_name(void* ret);
static volatile int tx_spin;
EXPORT("cabi_realloc") void* cabi_realloc(void* old, size_t old_size, size_t align, size_t size) {
  (void)old; (void)old_size;
  while (tx_spin) {}
  return tx_bump(align, size);
}
static void app_name(void) {
  static _Alignas(4) struct { const char* p; int n; } name;
  tx_spin = 1;
  host_app_name(&name);
  tx_spin = 0;
}
void* tx_provide_folding_ranges(int a0, int a1, int a2, int a3, int a4) {
  app_name();
  return tx_zero_area;
}
void* tx_provide_definition(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {
  app_name();
  return tx_zero_area;
}
)c";
constexpr const char* kSpinInActivate = R"c(
void* tx_activate(void) {
  app_name();
  return tx_zero_area;
}
)c";

// Reads the file the document names again and again (each answer placed where the last one was).
constexpr const char* kFileReader = R"c(
__attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name("read-file")))
void host_read_file(const char* p, int n, void* ret);
static void read_for_ever(const char* p, int n) {
  static _Alignas(4) struct { unsigned char err; const char* p; int n; } r;
  size_t base = tx_heap_top;
  for (;;) {
    tx_heap_top = base;
    host_read_file(p, n, &r);
  }
}
void* tx_provide_document_links(int u, int un, int a2, int a3, int a4) {
  read_for_ever((const char*)u, un);
  return 0;
}
void* tx_provide_definition(int u, int un, int a2, int a3, int a4, int line, int a6) {
  read_for_ever((const char*)u, un);
  return 0;
}
)c";

// provide-definition answers as many locations as the position's line says, all in one file.
constexpr const char* kManyLocations = R"c(
static location tx_many[1000000];
void* tx_provide_definition(int a0, int a1, int a2, int a3, int a4, int line, int a6) {
  static list out;
  for (int i = 0; i < line; ++i) {
    tx_many[i].uri = S("file:///x");
    tx_many[i].r = R(i, 0, i, 1);
  }
  out.p = tx_many; out.n = line;
  return &out;
}
)c";

std::string with_prelude(const std::string& body) {
  return std::string(guests::kPrelude) + body;
}

class WasmLimits : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const auto wit = wasm::testing::world_wit();
    wasm::testing::prebuild_components(
        {{with_prelude(kSpinningRealloc), wit},
         {with_prelude(std::string(kSpinningRealloc) + kSpinInActivate), wit},
         {with_prelude(kFileReader), wit},
         {with_prelude(kManyLocations), wit},
         {with_prelude(guests::kGamma), wit}});
  }

  std::filesystem::path component(const std::string& name, const std::string& body) {
    auto bytes = wasm::testing::build_component(with_prelude(body));
    auto path = dir_.path() / (name + ".wasm");
    write_file(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }
  static std::string load(Driver& d, const std::string& id, const std::filesystem::path& path) {
    return answer(d.call("wasm_load_extension",
                         Value::object({{"extensionId", id}, {"wasmPath", path.string()}})));
  }

  TempDir dir_;
};

Value doc(const std::string& uri = "file:///w/a.rs") {
  return Value::object({{"uri", uri}, {"languageId", "rust"}, {"version", 1}});
}
Value params(const std::string& id, const std::string& uri = "file:///w/a.rs",
             std::uint32_t line = 2) {
  return Value::object({{"params", Value::object({{"extensionId", id},
                                                  {"uri", uri},
                                                  {"languageId", "rust"},
                                                  {"version", 1},
                                                  {"line", line},
                                                  {"character", 3}})}});
}

constexpr const char* kGammaFolding =
    R"(ok:[{"endLine":5,"kind":null,"startLine":1},{"endLine":9,"kind":2,"startLine":7}])";

TEST_F(WasmLimits, ReallocSpinningInsideAHostCallEndsTheCall) {
  Driver d(DriverOptions{.env = {{"TARN_WASM_CALL_LIMIT_MS", "1500"}}});
  const auto spinning = component("spin", kSpinningRealloc);
  ASSERT_EQ(load(d, "spin", spinning), "ok:null");
  ASSERT_EQ(load(d, "gamma", component("gamma", guests::kGamma)), "ok:null");
  EXPECT_EQ(answer(d.call("wasm_provide_folding_ranges_all", doc())), kGammaFolding);
  // The same spin seen through a command that reports the failure.
  ASSERT_EQ(load(d, "spin2", spinning), "ok:null");
  EXPECT_EQ(answer(d.call("wasm_provide_definition", params("spin2"))),
            "definition call failed: wasm trap: execution time limit exceeded");
  // The runtime serves on; the trapped extensions stay loaded and are refused at once.
  EXPECT_EQ(answer(d.call("wasm_list_extensions")), R"(ok:["spin","gamma","spin2"])");
  EXPECT_EQ(answer(d.call("wasm_provide_folding_ranges_all", doc())), kGammaFolding);
  EXPECT_EQ(answer(d.call("wasm_provide_definition", params("spin2"))),
            "definition call failed: cannot enter component instance");
}

TEST_F(WasmLimits, ActivateSpinningInsideAHostCallFailsTheLoad) {
  Driver d(DriverOptions{.env = {{"TARN_WASM_CALL_LIMIT_MS", "1500"}}});
  const auto spinning = component("spin", std::string(kSpinningRealloc) + kSpinInActivate);
  EXPECT_EQ(load(d, "spin", spinning),
            "activate failed for spin: wasm trap: execution time limit exceeded");
  EXPECT_EQ(load(d, "gamma", component("gamma", guests::kGamma)), "ok:null");
  EXPECT_EQ(answer(d.call("wasm_list_extensions")), R"(ok:["gamma"])");
}

// An installed extension whose activate spins never keeps the start-up loading from the ones after
// it, nor from its ready event.
TEST_F(WasmLimits, StartUpLoadingGoesOnPastASpinningActivate) {
  const auto home = dir_.path() / "home";
  const auto installed = home / ".tarn/extensions";
  const auto spinning =
      wasm::testing::build_component(with_prelude(std::string(kSpinningRealloc) + kSpinInActivate));
  const auto gamma = wasm::testing::build_component(with_prelude(guests::kGamma));
  for (auto [id, bytes] : {std::pair{"a", &spinning}, std::pair{"b", &gamma}}) {
    write_file(installed / id / "tarn.toml", std::string("[extension]\nid='p.") + id +
                                                 "'\nname='W'\nversion='1.0.0'\nwasm='x.wasm'\n");
    write_file(installed / id / "x.wasm", std::string(bytes->begin(), bytes->end()));
  }
  std::filesystem::create_directories(dir_.path() / "tmp");
  Driver d(DriverOptions{
      .home = home,
      .env = {{"TARN_WASM_CALL_LIMIT_MS", "1500"}, {"TMPDIR", (dir_.path() / "tmp").string()}},
      .unset_env = {"TARN_NODE_BINARY"}});
  auto boot = d.call("extension_platform_bootstrap");
  ASSERT_TRUE(boot) << boot.error();
  auto ready = d.wait_event("tarn-wasm-extensions-ready", 120s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->payload, 2);
  EXPECT_EQ(answer(d.call("wasm_list_extensions")), R"(ok:["p.b"])");
  EXPECT_EQ(answer(d.call("wasm_provide_folding_ranges_all", doc())), kGammaFolding);
}

// Reading a 256 KB file in a loop costs little guest time; the wall bound ends the call.
TEST_F(WasmLimits, GuestLoopingOnHostReadsEndsAtTheWallBound) {
  Driver d(DriverOptions{
      .env = {{"TARN_WASM_CALL_LIMIT_MS", "600000"}, {"TARN_WASM_WALL_LIMIT_MS", "3000"}}});
  const auto ws = dir_.path() / "ws";
  const auto big = ws / "big.txt";
  write_file(big, std::string(256 * 1024, 'x'));
  ASSERT_EQ(answer(d.call("wasm_sync_workspace_folders",
                          Value::object({{"folders", Value::array({ws.string()})}}))),
            "ok:null");
  const auto reader = component("reader", kFileReader);
  ASSERT_EQ(load(d, "reader", reader), "ok:null");
  ASSERT_EQ(load(d, "gamma", component("gamma", guests::kGamma)), "ok:null");
  EXPECT_EQ(
      answer(d.call("wasm_provide_document_links_all", doc(big.string()))),
      R"(ok:[{"range":{"end":{"character":5,"line":0},"start":{"character":1,"line":0}},"target":"https://example.org/"},{"range":{"end":{"character":5,"line":1},"start":{"character":1,"line":1}},"target":null}])");
  // The same loop seen through a command that reports the failure.
  ASSERT_EQ(load(d, "reader2", reader), "ok:null");
  EXPECT_EQ(answer(d.call("wasm_provide_definition", params("reader2", big.string()))),
            "definition call failed: wasm trap: execution time limit exceeded");
  EXPECT_EQ(answer(d.call("wasm_list_extensions")), R"(ok:["reader","gamma","reader2"])");
}

// A lifted answer is charged its host memory: a hundred thousand locations pass, a million (24 MB
// in guest memory, several hundred MB as host values) fail with the copy budget's error.
TEST_F(WasmLimits, AnswersAreChargedTheirHostMemory) {
  Driver d;
  ASSERT_EQ(load(d, "many", component("many", kManyLocations)), "ok:null");
  auto fits = d.call("wasm_provide_definition", params("many", "file:///w/a.rs", 100000));
  ASSERT_TRUE(fits) << fits.error();
  ASSERT_EQ(fits->size(), 100000u);
  EXPECT_EQ(
      json::to_string((*fits)[99999]),
      R"({"range":{"end":{"character":1,"line":99999},"start":{"character":0,"line":99999}},"uri":"file:///x"})");
  EXPECT_EQ(answer(d.call("wasm_provide_definition", params("many", "file:///w/a.rs", 1000000))),
            "definition call failed: too much data is being copied between the host and the "
            "guest: fuel allocated for hostcalls has been exhausted");
}

} // namespace
} // namespace tarn::test
