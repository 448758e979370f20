// The V8 core store: calls, host imports, traps with their texts, the watchdog.
#include "tarn/wasm/core_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "guest_build.hpp"

namespace tarn::wasm {
namespace {

class CoreStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    static auto bytes = testing::build_core_module(
        testing::read_text(std::string(TARN_TEST_DATA_DIR) + "/core_guest.c"));
    store = std::move(*CoreStore::create());
    auto mod = store->compile(bytes);
    ASSERT_TRUE(mod) << mod.error().message();
    auto twice =
        store->host_function({{CoreType::i32}, {CoreType::i32}, [this](std::span<const CoreVal> a) {
                                ++host_calls;
                                if (std::get<std::int32_t>(a[0]) < 0)
                                  return std::expected<std::vector<CoreVal>, WasmError>(
                                      std::unexpected(WasmError::text("negative argument")));
                                return std::expected<std::vector<CoreVal>, WasmError>(
                                    std::vector<CoreVal>{std::get<std::int32_t>(a[0]) * 2});
                              }});
    auto host = *store->make_object({{"twice", twice}});
    auto inst = store->instantiate(*mod, {{"host", host}}, std::chrono::seconds(30));
    ASSERT_TRUE(inst) << inst.error().message();
    exports = *inst;
  }

  std::expected<std::vector<CoreVal>, WasmError>
  call(std::string_view name, std::vector<CoreVal> args,
       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto f = store->get(exports, name);
    if (!f)
      return std::unexpected(f.error());
    return store->call(*f, args, limit);
  }

  std::unique_ptr<CoreStore> store;
  Handle exports{};
  int host_calls = 0;
};

TEST_F(CoreStoreTest, CallsExportsAndHostImports) {
  auto r = call("add", {2, 40});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<std::int32_t>(r->at(0)), 42);
  r = call("via_host", {20});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<std::int32_t>(r->at(0)), 41);
  EXPECT_EQ(host_calls, 1);
}

TEST_F(CoreStoreTest, HostFunctionErrorEndsTheCallWithItsText) {
  auto r = call("via_host", {-1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "negative argument");
  EXPECT_FALSE(r.error().trap);
  ASSERT_TRUE(call("add", {1, 1})); // the store stays usable
}

TEST_F(CoreStoreTest, TrapsUseEngineIndependentTexts) {
  struct Case {
    const char* fn;
    std::vector<CoreVal> args;
    const char* text;
  } cases[] = {
      {"boom", {}, "wasm trap: wasm `unreachable` instruction executed"},
      {"div", {1, 0}, "wasm trap: integer divide by zero"},
      {"div", {INT32_MIN, -1}, "wasm trap: integer overflow"},
      {"recurse", {1}, "wasm trap: call stack exhausted"},
  };
  for (auto& c : cases) {
    auto r = call(c.fn, c.args);
    ASSERT_FALSE(r) << c.fn;
    EXPECT_EQ(r.error().message(), c.text) << c.fn;
    EXPECT_TRUE(r.error().trap);
  }
  ASSERT_TRUE(call("add", {1, 1}));
}

TEST_F(CoreStoreTest, WatchdogStopsALoopingGuestAndTheNextCallRuns) {
  auto r = call("spin", {1}, std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wasm trap: execution time limit exceeded");
  auto ok = call("add", {3, 4});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(std::get<std::int32_t>(ok->at(0)), 7);
}

TEST_F(CoreStoreTest, MemoryIsVisibleToTheHost) {
  auto mem = store->get(exports, "memory");
  ASSERT_TRUE(mem);
  EXPECT_TRUE(store->is_memory(*mem));
  EXPECT_GE(store->memory(*mem).size(), 65536u);
}

TEST_F(CoreStoreTest, MemoryStopsGrowingAtOneGibibyte) {
  auto r = call("grow", {16384}); // past 1 GiB with the pages already there
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<std::int32_t>(r->at(0)), -1);
  r = call("grow", {1});
  ASSERT_TRUE(r);
  EXPECT_NE(std::get<std::int32_t>(r->at(0)), -1);
}

TEST(CoreStoreCompile, MalformedModuleIsAnError) {
  auto store = std::move(*CoreStore::create());
  std::vector<std::uint8_t> junk = {0, 'a', 's', 'm', 0x0d, 0, 1, 0};
  auto r = store->compile(junk);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

TEST(CoreStoreLimits, TimeLimitComesFromTheEnvironment) {
  ::setenv("TARN_WASM_CALL_LIMIT_MS", "1234", 1);
  EXPECT_EQ(CoreStore::call_limit(), std::chrono::milliseconds(1234));
  ::unsetenv("TARN_WASM_CALL_LIMIT_MS");
  EXPECT_EQ(CoreStore::call_limit(), std::chrono::seconds(5));
  EXPECT_EQ(CoreStore::long_call_limit(), std::chrono::seconds(30));
}

} // namespace
} // namespace tarn::wasm
