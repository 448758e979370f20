// WASI for extensions, driven by a guest: standard output through a resource handle reaches the
// log, handles are checked and dropped, and WASI versions link by semver compatibility.
#include <gtest/gtest.h>

#include <mutex>

#include "guest_build.hpp"
#include "tarn/log.hpp"
#include "tarn/wasm/extension_api.hpp"
#include "wasi/wasi.hpp"

namespace tarn::wasm {
namespace {

// The parts of WASI the guest uses, as its WIT declares them.
std::string wasi_wit(const std::string& version) {
  return "package wasi:io@" + version + R"( {
  interface error {
    resource error {
      to-debug-string: func() -> string;
    }
  }
  interface streams {
    use error.{error};
    variant stream-error {
      last-operation-failed(error),
      closed,
    }
    resource output-stream {
      check-write: func() -> result<u64, stream-error>;
      blocking-write-and-flush: func(contents: list<u8>) -> result<_, stream-error>;
    }
  }
}

package wasi:cli@)" +
         version +
         R"( {
  interface stdout {
    use wasi:io/streams@)" +
         version + R"(.{output-stream};
    get-stdout: func() -> output-stream;
  }
}

)";
}

// get-name: mode 1 writes a line and drops the stream, 2 drops it twice, 3 writes after the drop.
std::string guest(const std::string& version) {
  return R"c(
#define IO(name) __attribute__((import_module("wasi:io/streams@)c" +
         version + R"c("), import_name(name)))
#define CLI(name) __attribute__((import_module("wasi:cli/stdout@)c" +
         version + R"c("), import_name(name)))
CLI("get-stdout") int get_stdout(void);
IO("[method]output-stream.blocking-write-and-flush") void write_flush(int self, const char* p, int n, void* ret);
IO("[method]output-stream.check-write") void check_write(int self, void* ret);
IO("[resource-drop]output-stream") void drop_stream(int self);
static int mode;
void tx_on_configuration_changed(int p, int n) { (void)p; mode = n; }
void* tx_get_name(void) {
  static _Alignas(8) long long ret[3];
  static _Alignas(4) struct { const char* p; int n; } r;
  int out = get_stdout();
  if (mode == 1) {
    write_flush(out, "hello from guest\n", 17, ret);
    check_write(out, ret);
    drop_stream(out);
    r.p = ((int*)ret)[0] == 0 ? "ok" : "err"; r.n = ((int*)ret)[0] == 0 ? 2 : 3;
  } else if (mode == 2) {
    drop_stream(out);
    drop_stream(out);
  } else if (mode == 3) {
    drop_stream(out);
    write_flush(out, "late", 4, ret);
  }
  return &r;
}
)c";
}

std::string with_wasi(const std::string& version) {
  auto wit = testing::world_wit();
  wit.replace(wit.find("package tarn:extension@0.1.0;\n"), 30, "");
  auto world = wit.find("world extension {\n");
  wit.insert(world + 18, "  import wasi:cli/stdout@" + version + ";\n");
  return "package tarn:extension@0.1.0;\n\n" + wit + "\n" + wasi_wit(version);
}

std::size_t index_of(std::string_view name) {
  for (std::size_t i = 0; i < ExtensionApi::kFunctionCount; ++i)
    if (ExtensionApi::function_name(i) == name)
      return i;
  throw std::logic_error("no such export");
}

std::string run(const std::string& version, int mode, const Linker& linker) {
  auto compiled = load_component_bytes(testing::build_component(guest(version), with_wasi(version)),
                                       "wasi.wasm");
  if (!compiled)
    return "load: " + compiled.error().message();
  auto store = std::move(*ComponentStore::create());
  auto api = ExtensionApi::instantiate(*store, **compiled, linker);
  if (!api)
    return "instantiate: " + api.error().message();
  auto set = api->call(*store, index_of("on-configuration-changed"),
                       {make_string(std::string(static_cast<std::size_t>(mode), 'x'))});
  if (!set)
    return "set: " + set.error().message();
  auto r = api->call(*store, index_of("get-name"), {});
  return r ? (*r)->s : "error: " + r.error().message();
}

Linker wasi_linker() {
  auto linker = extension_linker();
  auto r = wasi::add_to_linker(linker);
  if (!r)
    throw std::logic_error(r.error().message());
  return linker;
}

TEST(Wasi, StdoutReachesTheLogThroughAHandle) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::set_sink([&](const log::Record& r) {
    std::lock_guard lock(mu);
    lines.push_back(std::string(r.target) + " " + std::string(r.message));
  });
  auto linker = wasi_linker();
  EXPECT_EQ(run("0.2.6", 1, linker), "ok");
  log::set_sink({});
  EXPECT_EQ(lines, std::vector<std::string>{
                       "tarn_lib::commands::extension_wasm [wasm-stdout] hello from guest"});
}

TEST(Wasi, HandleRules) {
  auto linker = wasi_linker();
  EXPECT_EQ(run("0.2.6", 2, linker), "error: unknown handle index 1");
  EXPECT_EQ(run("0.2.6", 3, linker), "error: unknown handle index 1");
}

TEST(Wasi, VersionsLinkBySemverCompatibility) {
  auto linker = wasi_linker();
  EXPECT_EQ(run("0.2.3", 1, linker), "ok");
  EXPECT_EQ(run("0.3.0", 1, linker),
            "instantiate: component imports instance `wasi:io/error@0.3.0`, but a matching "
            "implementation was not found in the linker");
  // Without WASI in the linker the import is missing.
  EXPECT_EQ(run("0.2.6", 1, extension_linker()),
            "instantiate: component imports instance `wasi:io/error@0.2.6`, but a matching "
            "implementation was not found in the linker");
}

} // namespace
} // namespace tarn::wasm
