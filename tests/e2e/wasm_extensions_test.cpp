// WebAssembly extension lifecycle through the headless driver: listing, unloading an unknown id,
// load failures in their step order (missing file, an import of the wrong type, activate
// answering an error), hostile component files, and a load, reload and unload of one component.
#include <gtest/gtest.h>

#include <sys/stat.h>

// Builds small WebAssembly components on the fly, writes them to a temporary folder and loads them
// through the driver, checking each answer and the list of loaded extensions. Most guests are C
// snippets compiled against an interface text; others are hand-made byte sequences or a JavaScript
// build. The list is read after failures as well as successes, since a refused load must neither
// add an extension nor stop the process from answering.
#define TARN_TEST_DATA_DIR TARN_SOURCE_DIR "/components/tarn-wasm/tests/data"
#include "../../components/tarn-wasm/tests/component_bytes.hpp"
#include "../../components/tarn-wasm/tests/guest_build.hpp"
#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;

std::string answer(const std::expected<Value, std::string>& r) {
  return r ? "ok:" + json::to_string(*r) : r.error();
}

// Compiles the C overrides against the interface text and returns the path of the written file.
// Empty overrides give a component that loads without error. A caller passes its own `wit` when
// the guest's imports differ from the usual interface.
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

// The guest reports failure by setting the discriminant to 1 and pointing at the four bytes of
// "nope". The struct is static because the host reads it through the returned pointer after the
// function has ended.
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
  // Unloading an id that was never loaded succeeds, so callers need not check the list first.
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
  // Only the start is compared; the reason for the failed read follows it.
  EXPECT_TRUE(r.starts_with("failed to load wasm component " + missing.string() + ": ")) << r;

  auto wit = wasm::testing::world_wit();
  const std::string from = "get-configuration: func(p0: string, p1: string) -> option<string>;";
  // The interface text is changed to agree with the one-parameter import in the guest, so the
  // mismatch shows up against the host and not while building. If the searched line ever changes,
  // find gives npos and replace throws, so the test cannot go on with an unchanged interface.
  wit.replace(wit.find(from), from.size(),
              "get-configuration: func(p0: string) -> option<string>;");
  auto wrong = write_component(dir, "wrong.wasm", kWrongImport, wit);
  // The message names the whole imported instance, not the one function whose type differs.
  EXPECT_EQ(answer(d.call("wasm_load_extension", load_args("wrong", wrong))),
            "failed to instantiate wrong: component imports instance "
            "`tarn:extension/host-api@0.1.0`, but a matching implementation was not found in the "
            "linker");

  auto refusing = write_component(dir, "nope.wasm", kActivateFails);
  // The first "nope" is the extension id, the second the text returned by the guest.
  EXPECT_EQ(answer(d.call("wasm_load_extension", load_args("nope", refusing))),
            "extension nope returned error: nope");
  EXPECT_EQ(answer(d.call("wasm_list_extensions")), "ok:[]");
}

// Files that are endless, never written, use what the engine lacks or nest too deep: each load
// answers its error and the process keeps serving.
TEST(WasmExtensions, HostileComponentFiles) {
  using namespace wasm::testing;
  Driver d;
  TempDir dir;
  auto file = [&](const std::string& leaf, const Bytes& bytes) {
    auto path = dir.path() / leaf;
    write_file(path, std::string(bytes.begin(), bytes.end()));
    return path;
  };
  const auto fifo = dir.path() / "fifo.wasm";
  // No one ever writes to this FIFO, so an ordinary blocking open for reading would hang. The
  // expected answer is an end of input at offset 0.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto memory64 = file("m64.wasm", with_module({section(5, 1, {0x04, 0x01})}));
  // Two memories in one module; the expected refusal repeats that count.
  const auto memories = file("two.wasm", with_module({section(5, 2, {0x00, 0x01, 0x00, 0x01})}));
  const auto gc = file("gc.wasm", with_module({section(1, 1, {0x5f, 0x00})}));
  // 100000 levels against a limit of 100, so unchecked recursion would go far deeper than the
  // limit allows.
  const auto deep = file("deep.wasm", nested_lists(100000));
  // /dev/zero never ends, so the limit of 268435456 bytes (256 MiB) has to stop the reading
  // itself. The deeply nested file gets past loading and is refused at instantiation, which is why
  // its message carries the id "x" and not the path.
  struct Case {
    std::filesystem::path path;
    std::string answer; // the start of the answer
  } cases[] = {
      {"/dev/zero",
       "failed to load wasm component /dev/zero: component larger than 268435456 bytes"},
      {fifo, "failed to load wasm component " + fifo.string() +
                 ": unexpected end of component (at offset 0x0)"},
      {memory64, "failed to load wasm component " + memory64.string() +
                     ": memory64 is not supported (at offset "},
      {memories, "failed to load wasm component " + memories.string() +
                     ": multi-memory is not supported: a core module declares 2 memories"},
      {gc, "failed to load wasm component " + gc.string() + ": GC types are not supported"},
      {deep, "failed to instantiate x: type nesting too deep (more than 100 levels)"},
  };
  for (auto& c : cases) {
    auto got = answer(d.call("wasm_load_extension", load_args("x", c.path)));
    EXPECT_TRUE(got.starts_with(c.answer)) << c.path << ": " << got;
    // Asked after every file: an answer shows that the process survived, and the empty list that
    // "x" was not registered.
    EXPECT_EQ(answer(d.call("wasm_list_extensions")), "ok:[]");
  }
}

TEST(WasmExtensions, LoadReloadUnload) {
  Driver d;
  TempDir dir;
  auto stub = write_component(dir, "stub.wasm", "");
  EXPECT_EQ(answer(d.call("wasm_load_extension", load_args("ext.one", stub))), "ok:null");
  // Loading under an id already in use replaces the extension, so the list below holds "ext.one"
  // once.
  EXPECT_EQ(answer(d.call("wasm_load_extension", load_args("ext.one", stub))), "ok:null");
  EXPECT_EQ(answer(d.call("wasm_list_extensions")), "ok:[\"ext.one\"]");

  // A failed reload keeps the loaded extension.
  auto refusing = write_component(dir, "nope.wasm", kActivateFails);
  // The same refusing guest as before, but the message now carries the id of this load, "ext.one".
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
  // Anything the guest printed into the driver's output would be looked for here under this event
  // name. The loop runs after both calls have been answered, so activation is over by then.
  for (auto& e : d.events())
    EXPECT_NE(e.name, "<unparsed stdout>") << json::to_string(e.payload);
}

} // namespace
} // namespace tarn::test
