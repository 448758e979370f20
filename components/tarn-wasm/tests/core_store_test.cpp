// The V8 core store: calls, host imports, traps with their texts, the watchdog.
#include "tarn/wasm/core_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "guest_build.hpp"

namespace tarn::wasm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr CallLimits kRoomy{30s, 120s};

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
    // A host function whose body each test gives (it may enter the guest again).
    auto reenter =
        store->host_function({{CoreType::i32}, {CoreType::i32}, [this](std::span<const CoreVal> a) {
                                return on_reenter(std::get<std::int32_t>(a[0]));
                              }});
    auto host = *store->make_object({{"twice", twice}, {"reenter", reenter}});
    auto inst = store->instantiate(*mod, {{"host", host}}, kRoomy);
    ASSERT_TRUE(inst) << inst.error().message();
    exports = *inst;
  }

  std::expected<std::vector<CoreVal>, WasmError>
  call(std::string_view name, std::vector<CoreVal> args, CallLimits limits = kRoomy) {
    auto f = store->get(exports, name);
    if (!f)
      return std::unexpected(f.error());
    return store->call(*f, args, limits);
  }

  std::unique_ptr<CoreStore> store;
  Handle exports{};
  int host_calls = 0;
  std::function<std::expected<std::vector<CoreVal>, WasmError>(std::int32_t)> on_reenter;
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
  auto r = call("spin", {1}, {200ms, 120s});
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

TEST(CoreStoreLimits, TimeLimitsComeFromTheEnvironment) {
  ::setenv("TARN_WASM_CALL_LIMIT_MS", "1234", 1);
  ::setenv("TARN_WASM_WALL_LIMIT_MS", "5678", 1);
  EXPECT_EQ(CoreStore::call_limit(), 1234ms);
  EXPECT_EQ(CoreStore::long_call_limit(), 1234ms);
  EXPECT_EQ(CoreStore::wall_limit(), 5678ms);
  EXPECT_EQ(CoreStore::long_wall_limit(), 5678ms);
  ::unsetenv("TARN_WASM_CALL_LIMIT_MS");
  ::unsetenv("TARN_WASM_WALL_LIMIT_MS");
  EXPECT_EQ(CoreStore::call_limit(), 5s);
  EXPECT_EQ(CoreStore::long_call_limit(), 30s);
  EXPECT_EQ(CoreStore::wall_limit(), 120s);
  EXPECT_EQ(CoreStore::long_wall_limit(), 300s);
}

// Guest code entered from inside a host function counts in the bound of the call it serves: a
// nested loop is stopped by the outer call's limit, not by a limit of its own.
TEST_F(CoreStoreTest, GuestEnteredInsideAHostFunctionIsBounded) {
  std::optional<WasmError> nested;
  on_reenter = [&](std::int32_t) -> std::expected<std::vector<CoreVal>, WasmError> {
    auto spin = store->get(exports, "spin");
    auto r = store->call(*spin, std::vector<CoreVal>{1}, kRoomy);
    if (!r)
      nested = r.error();
    return r;
  };
  auto r = call("via_reenter", {1}, {300ms, 120s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wasm trap: execution time limit exceeded");
  EXPECT_TRUE(r.error().trap);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->message(), "wasm trap: execution time limit exceeded");
  auto ok = call("add", {3, 4});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(std::get<std::int32_t>(ok->at(0)), 7);
}

// Host time counts towards the wall bound only. A host function is never interrupted: the call
// fails once the host function that outlived the bound returns.
TEST_F(CoreStoreTest, WallBoundEndsAGuestLoopingOnHostCalls) {
  int started = 0, finished = 0;
  on_reenter = [&](std::int32_t) -> std::expected<std::vector<CoreVal>, WasmError> {
    ++started;
    std::this_thread::sleep_for(20ms);
    ++finished;
    return std::vector<CoreVal>{0};
  };
  const auto t0 = Clock::now();
  auto r = call("loop_reenter", {1}, {30s, 400ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wasm trap: execution time limit exceeded");
  EXPECT_GE(Clock::now() - t0, 400ms);
  EXPECT_GE(started, 2);
  EXPECT_EQ(started, finished);
  ASSERT_TRUE(call("add", {1, 1}));
}

// Once the wall bound passed, guest code is not entered again, not even from inside the host
// function that outlived it.
TEST_F(CoreStoreTest, SpentBoundRefusesTheNextEntry) {
  std::optional<std::string> nested;
  on_reenter = [&](std::int32_t) -> std::expected<std::vector<CoreVal>, WasmError> {
    std::this_thread::sleep_for(300ms);
    auto add = store->get(exports, "add");
    auto r = store->call(*add, std::vector<CoreVal>{1, 2}, kRoomy);
    nested = r ? "ran" : r.error().message();
    return std::vector<CoreVal>{0};
  };
  auto r = call("via_reenter", {1}, {30s, 100ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wasm trap: execution time limit exceeded");
  EXPECT_EQ(nested, "wasm trap: execution time limit exceeded");
}

// Entries made while one bound lives share its guest time: after one spent it, the next is
// refused at once; the next bound starts afresh.
TEST_F(CoreStoreTest, OneBoundCoversSeveralEntries) {
  {
    CoreStore::Bound bound(*store, {200ms, 120s});
    auto spun = call("spin", {1});
    ASSERT_FALSE(spun);
    EXPECT_EQ(spun.error().message(), "wasm trap: execution time limit exceeded");
    auto next = call("add", {1, 2});
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), "wasm trap: execution time limit exceeded");
  }
  auto ok = call("add", {1, 2});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(std::get<std::int32_t>(ok->at(0)), 3);
}

} // namespace
} // namespace tarn::wasm

namespace tarn::wasm {
namespace {

// A module importing host.fail: () -> i32 and exporting `caught` (the call inside try, 7 from
// catch_all) and `caught_then_loop` (a loop for ever in its catch_all).
std::vector<std::uint8_t> catching_module() {
  auto section = [](std::uint8_t id, std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> out{id, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  std::vector<std::uint8_t> m{0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  auto add = [&](std::vector<std::uint8_t> s) { m.insert(m.end(), s.begin(), s.end()); };
  add(section(1, {0x01, 0x60, 0x00, 0x01, 0x7f})); // () -> i32
  add(section(2, {0x01, 0x04, 'h', 'o', 's', 't', 0x04, 'f', 'a', 'i', 'l', 0x00, 0x00})); // import
  add(section(3, {0x02, 0x00, 0x00})); // two functions
  add(section(7, {0x02, 0x06, 'c', 'a', 'u', 'g', 'h', 't', 0x00, 0x01, 0x10, 'c', 'a',  'u', 'g',
                  'h',  't',  '_', 't', 'h', 'e', 'n', '_', 'l',  'o',  'o',  'p', 0x00, 0x02}));
  add(section(10, {0x02,
                   // try (result i32) call 0 catch_all i32.const 7 end end
                   0x0a, 0x00, 0x06, 0x7f, 0x10, 0x00, 0x19, 0x41, 0x07, 0x0b, 0x0b,
                   // try (result i32) call 0 catch_all loop br 0 end unreachable end end
                   0x0e, 0x00, 0x06, 0x7f, 0x10, 0x00, 0x19, 0x03, 0x40, 0x0c, 0x00, 0x0b, 0x00,
                   0x0b, 0x0b}));
  return m;
}

// A guest can catch what a failing host function throws; the call fails all the same, with the
// host function's error, whether the guest returns at once or loops on.
TEST(CoreStoreHostFailure, GuestCannotCatchIt) {
  auto store = std::move(*CoreStore::create());
  auto mod = store->compile(catching_module());
  ASSERT_TRUE(mod) << mod.error().message();
  auto fail = store->host_function({{}, {CoreType::i32}, [](std::span<const CoreVal>) {
                                      return std::expected<std::vector<CoreVal>, WasmError>(
                                          std::unexpected(WasmError::text("host says no")));
                                    }});
  auto host = *store->make_object({{"fail", fail}});
  auto inst = store->instantiate(*mod, {{"host", host}}, kRoomy);
  ASSERT_TRUE(inst) << inst.error().message();
  for (const char* name : {"caught", "caught_then_loop"}) {
    auto f = store->get(*inst, name);
    ASSERT_TRUE(f);
    auto r = store->call(*f, {}, kRoomy);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "host says no") << name;
  }
}

} // namespace
} // namespace tarn::wasm
