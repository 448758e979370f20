// The entry frame of host functions, driven by a guest: direct and in-memory parameters, the
// pointer checks of the parameter tuple and of the return area, discriminants, UTF-8, the
// guest's realloc and its checks, and the may-leave flag while a result is lowered.
#include <gtest/gtest.h>

#include "guest_build.hpp"
#include "tarn/wasm/extension_api.hpp"

namespace tarn::wasm {
namespace {

// The signatures sit on both sides of the canonical ABI's limit of 16 flat parameters: sum16
// passes its arguments as plain core values, while sum17 passes one pointer to a tuple in guest
// memory. The functions that return a string or a list need two core values for the result, so the
// guest hands in a return area as a last pointer argument.
constexpr const char* kHostTest = R"wit(interface host-test {
  sum16: func(a0: u32, a1: u32, a2: u32, a3: u32, a4: u32, a5: u32, a6: u32, a7: u32, a8: u32, a9: u32, a10: u32, a11: u32, a12: u32, a13: u32, a14: u32, a15: u32) -> u32;
  sum17: func(a0: u32, a1: u32, a2: u32, a3: u32, a4: u32, a5: u32, a6: u32, a7: u32, a8: u32, a9: u32, a10: u32, a11: u32, a12: u32, a13: u32, a14: u32, a15: u32, a16: u32) -> u32;
  echo: func(s: string) -> string;
  pick: func(o: option<u32>) -> u32;
  empty: func() -> list<u32>;
  touch: func() -> string;
}

)wit";

// get-name runs the action chosen by on-configuration-changed's length and answers its result
// as decimal text (or the realloc record for the empty list).
constexpr const char* kGuest = R"c(
#define TX_CUSTOM_REALLOC
#define HOST(name) __attribute__((import_module("tarn:extension/host-test@0.1.0"), import_name(name)))
HOST("sum16") int sum16(int, int, int, int, int, int, int, int, int, int, int, int, int, int, int, int);
HOST("sum17") int sum17(void* args);
HOST("echo") void echo(const char* p, int n, void* ret);
HOST("pick") int pick(int disc, int v);
HOST("empty") void empty(void* ret);
HOST("touch") void touch(void* ret);
static int mode, realloc_mode, realloc_calls, last_align, last_size;
static _Alignas(8) unsigned char area[256];
EXPORT("cabi_realloc") void* cabi_realloc(void* old, size_t old_size, size_t align, size_t size) {
  (void)old; (void)old_size;
  ++realloc_calls; last_align = (int)align; last_size = (int)size;
  if (realloc_mode == 1) return (unsigned char*)tx_bump(4, size + 1) + 1;
  if (realloc_mode == 2) return (void*)(__builtin_wasm_memory_size(0) * 65536 - 1);
  if (realloc_mode == 3) { static _Alignas(4) int r[2]; touch(r); }
  return tx_bump(align, size);
}
void tx_on_configuration_changed(int p, int n) { (void)p; mode = n; }
static unsigned mem_end(void) { return (unsigned)__builtin_wasm_memory_size(0) * 65536; }
static char text[64];
static int put(unsigned v, int at) {
  char tmp[12]; int n = 0;
  do { tmp[n++] = (char)('0' + v % 10); v /= 10; } while (v);
  while (n) text[at++] = tmp[--n];
  return at;
}
void* tx_get_name(void) {
  static _Alignas(4) struct { const char* p; int n; } r;
  static _Alignas(4) unsigned args[18];
  _Alignas(4) int ret[2] = {0, 0};
  unsigned v = 0;
  for (int i = 0; i < 17; ++i) args[i + 1] = (unsigned)(i + 1);
  realloc_mode = 0; realloc_calls = 0;
  switch (mode) {
  case 1: v = (unsigned)sum16(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16); break;
  case 2: v = (unsigned)sum17(args + 1); break;
  case 3: v = (unsigned)sum17((unsigned char*)(args + 1) + 2); break;
  case 4: v = (unsigned)sum17((void*)(mem_end() - 68 + 4)); break;
  case 5: v = (unsigned)sum17((void*)(mem_end() - 68)); break;
  case 6: v = (unsigned)pick(2, 5); break;
  case 7: echo("a\xff", 2, ret); break;
  case 8: {
    empty(ret);
    int at = put((unsigned)realloc_calls, 0); text[at++] = ' ';
    at = put((unsigned)last_align, at); text[at++] = ' ';
    at = put((unsigned)last_size, at); text[at++] = ' ';
    at = put((unsigned)ret[1], at);
    r.p = text; r.n = at;
    return &r;
  }
  case 9: touch(area + 2); break;
  case 10: touch((void*)(mem_end() - 4)); break;
  case 11: realloc_mode = 1; empty(ret); break;
  case 12: realloc_mode = 2; echo("ok", 2, ret); break;
  case 13: realloc_mode = 3; echo("ok", 2, ret); break;
  case 14: echo("ok", 2, ret); r.p = (const char*)ret[0]; r.n = ret[1]; return &r;
  }
  r.p = text; r.n = put(v, 0);
  return &r;
}
)c";

// gtest builds a new fixture for each test, so SetUp compiles the guest once per test and the runs
// inside that test share the compiled component, the linker and the call counter.
class HostFrame : public ::testing::Test {
protected:
  void SetUp() override {
    auto wit = testing::world_wit();
    // The interface must stand outside the world, so it goes in front of the world's opening line.
    // The second search then finds that line at its shifted place.
    wit.insert(wit.find("world extension {"), kHostTest);
    // 18 is the length of the searched text including its newline, which puts the import on the
    // first line inside the braces.
    wit.insert(wit.find("world extension {\n") + 18, "  import host-test;\n");
    compiled_ = *load_component_bytes(testing::build_component(kGuest, wit), "frame.wasm");
    auto u32 = prim(TypeKind::u32), str = prim(TypeKind::string);
    std::map<std::string, HostFunction, std::less<>> fns;
    // Adds in 64 bits and cuts to u32 at the end. The guest passes 1 to 16 or 1 to 17, giving 136
    // or 153, so a lost or shifted argument changes the answer.
    auto sum = [](ComponentStore&, std::vector<Value>& a) -> std::expected<Value, WasmError> {
      std::uint64_t total = 0;
      for (auto& v : a)
        total += v.u;
      return make_u32(static_cast<std::uint32_t>(total));
    };
    FuncType f16, f17;
    // One loop fills both signatures; the last round, i = 16, adds a parameter to f17 alone.
    for (int i = 0; i < 17; ++i) {
      if (i < 16)
        f16.params.emplace_back("a", u32);
      f17.params.emplace_back("a", u32);
    }
    f16.result = f17.result = u32;
    fns["sum16"] = {f16, sum};
    fns["sum17"] = {f17, sum};
    // echo and touch count their calls, which lets a test tell whether a check failed before or
    // after the host code ran. sum16, sum17, pick and empty don't count.
    fns["echo"] = {
        FuncType{{{"s", str}}, str},
        [this](ComponentStore&, std::vector<Value>& a) -> std::expected<Value, WasmError> {
          ++host_calls_;
          return make_string(a.at(0).s);
        }};
    ValType opt{TypeKind::option};
    opt.elem = u32;
    // An option arrives with its case in u and, for some, its payload in items[0]; none answers 0.
    fns["pick"] = {FuncType{{{"o", make_type(std::move(opt))}}, u32},
                   [](ComponentStore&, std::vector<Value>& a) -> std::expected<Value, WasmError> {
                     return make_u32(a.at(0).u ? static_cast<std::uint32_t>(a[0].items[0].u) : 0);
                   }};
    ValType list{TypeKind::list};
    list.elem = u32;
    fns["empty"] = {FuncType{{}, make_type(std::move(list))},
                    [](ComponentStore&, std::vector<Value>&) -> std::expected<Value, WasmError> {
                      return make_list({});
                    }};
    fns["touch"] = {
        FuncType{{}, str},
        [this](ComponentStore&, std::vector<Value>&) -> std::expected<Value, WasmError> {
          ++host_calls_;
          return make_string("touched");
        }};
    // Starts from the extension's usual imports and adds the test interface under the same
    // versioned name as the guest's import_module attribute.
    linker_ = extension_linker();
    ASSERT_TRUE(linker_.define_instance("tarn:extension/host-test@0.1.0", fns));
  }

  // Runs one action in a fresh instance: the text get-name answers, or the error.
  std::string run(int mode) {
    // A new store and instance for each run start the guest's statics (mode, realloc counters,
    // bump memory) afresh, so a run that ends in an error can't disturb the next one.
    auto store = std::move(*ComponentStore::create());
    auto api = ExtensionApi::instantiate(*store, *compiled_, linker_);
    if (!api)
      return "instantiate: " + api.error().message();
    auto index = [](std::string_view n) {
      for (std::size_t i = 0; i < ExtensionApi::kFunctionCount; ++i)
        if (ExtensionApi::function_name(i) == n)
          return i;
      return std::size_t(0);
    };
    // The mode travels as the length of the string: run(7) sends seven x characters and the guest
    // stores n = 7, ignoring the text.
    auto set = api->call(*store, index("on-configuration-changed"),
                         {make_string(std::string(static_cast<std::size_t>(mode), 'x'))});
    if (!set)
      return "set: " + set.error().message();
    // An error raised in the entry frame of a host function ends the guest's call, so it comes out
    // here as the error of get-name.
    auto r = api->call(*store, index("get-name"), {});
    return r ? (*r)->s : "error: " + r.error().message();
  }

  std::shared_ptr<const CompiledComponent> compiled_;
  Linker linker_;
  int host_calls_ = 0;
};

// The tuple takes 17 * 4 = 68 bytes. Mode 3 moves an aligned pointer by 2; mode 4 starts 64 bytes
// before the end of memory, which is aligned but 4 bytes short; mode 5 starts exactly 68 before
// it. Mode 5 sums whatever lies there, so the test asks just that no error comes back.
TEST_F(HostFrame, ParametersDirectAndThroughMemory) {
  EXPECT_EQ(run(1), "136"); // 16 flat values
  EXPECT_EQ(run(2), "153"); // 17: a tuple in guest memory
  EXPECT_EQ(run(3), "error: pointer not aligned");
  EXPECT_EQ(run(4), "error: pointer out of bounds");
  EXPECT_NE(run(5).rfind("error", 0), 0u) << "a tuple ending exactly at the end is accepted";
}

// Mode 6 passes discriminant 2 where an option knows 0 and 1. Mode 7 passes a valid byte followed
// by 0xff, hence index 1 in the message. The zero count speaks for echo, since pick doesn't count
// its calls.
TEST_F(HostFrame, ArgumentChecksRunBeforeTheHostCode) {
  EXPECT_EQ(run(6), "error: invalid option discriminant");
  EXPECT_EQ(run(7), "error: invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(host_calls_, 0);
}

// A string's return area is two 32-bit words. Mode 9 gives an address 2 past an aligned one, and
// mode 10 leaves room for 4 of the 8 bytes. The count of 2 shows that touch ran both times before
// its return pointer was refused.
TEST_F(HostFrame, ReturnAreaChecksRunAfterTheHostCode) {
  EXPECT_EQ(run(9), "error: pointer not aligned");
  EXPECT_EQ(run(10), "error: pointer out of bounds");
  EXPECT_EQ(host_calls_, 2);
}

TEST_F(HostFrame, ResultsThroughTheGuestsRealloc) {
  // The numbers of mode 8 are realloc calls, last alignment, last size and the returned list
  // length. Mode 11 returns an odd address and uses the u32 list because its alignment of 4 makes
  // that an error. Mode 12 returns the last byte of memory for the two bytes of "ok". Mode 13
  // calls the import touch from within realloc, while echo's result is still being lowered, which
  // the may-leave flag forbids.
  EXPECT_EQ(run(14), "ok");
  EXPECT_EQ(run(8), "1 4 0 0"); // one call for the empty list: alignment 4, size 0
  EXPECT_EQ(run(11), "error: realloc return: result not aligned");
  EXPECT_EQ(run(12), "error: realloc return: beyond end of memory");
  EXPECT_EQ(run(13), "error: cannot leave component instance");
}

} // namespace
} // namespace tarn::wasm
