// WASI for extensions, driven by a guest: standard output through a resource handle reaches the
// log, handles are checked and dropped, and WASI versions link by semver compatibility.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "guest_build.hpp"
#include "tarn/log.hpp"
#include "tarn/wasm/extension_api.hpp"
#include "wasi/wasi.hpp"

namespace tarn::wasm {
namespace {

// The parts of WASI the guest uses, as its WIT declares them.
std::string wasi_wit(const std::string& version) {
  // The version is spliced in three times: into both package headers and into the use of
  // wasi:io/streams. They have to agree, or the stdout interface would refer to a package that
  // this text does not declare.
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

// get-name: mode 1 writes a line and drops the stream, 2 drops it twice, 3 writes after the drop,
// 4 takes stream handles without ever dropping one.
std::string guest(const std::string& version) {
  // The version also becomes part of the import module names, so it must be the one given to
  // with_wasi. The mode is the length of the configuration string, and its bytes are ignored. In
  // mode 1 check-write reuses the buffer of the write, so the "ok" returned reports the result of
  // check-write; that the write worked is seen in the log. The buffer is aligned to 8 because the
  // result of check-write can carry a u64.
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
  } else if (mode == 4) {
    for (;;)
      get_stdout();
  }
  return &r;
}
)c";
}

// Builds the WIT for a guest that imports stdout: the extension world with one more import,
// followed by the WASI packages it refers to. The tarn package header is cut out and put back at
// the very front, ahead of everything else in the text.
std::string with_wasi(const std::string& version) {
  auto wit = testing::world_wit();
  // 30 is the length of the header with its newline. If world_wit() stopped containing this exact
  // text, find would give npos and replace would throw std::out_of_range.
  wit.replace(wit.find("package tarn:extension@0.1.0;\n"), 30, "");
  auto world = wit.find("world extension {\n");
  // 18 is the length of the searched line with its newline, so the import lands as the first line
  // inside the world's braces.
  wit.insert(world + 18, "  import wasi:cli/stdout@" + version + ";\n");
  return "package tarn:extension@0.1.0;\n\n" + wit + "\n" + wasi_wit(version);
}

// Finds an export's number by a linear search over the names ExtensionApi knows, since call()
// takes an index. An unknown name throws, so a misspelt export stops the test instead of calling
// some other function.
std::size_t index_of(std::string_view name) {
  for (std::size_t i = 0; i < ExtensionApi::kFunctionCount; ++i)
    if (ExtensionApi::function_name(i) == name)
      return i;
  throw std::logic_error("no such export");
}

// Builds the guest, links it and runs it in one mode, folding every outcome into one string. A
// failure carries the stage it came from as a prefix ("load: ", "instantiate: ", "set: " or
// "error: "), so a test can tell a linking error from a trap in get-name with a single comparison.
// Each run has a store of its own, so handle numbers start afresh.
std::string run(const std::string& version, int mode, const Linker& linker) {
  auto compiled = load_component_bytes(testing::build_component(guest(version), with_wasi(version)),
                                       "wasi.wasm");
  if (!compiled)
    return "load: " + compiled.error().message();
  auto store = std::move(*ComponentStore::create());
  auto api = ExtensionApi::instantiate(*store, **compiled, linker);
  if (!api)
    return "instantiate: " + api.error().message();
  // The mode travels as the length of the string: mode 3 sends "xxx", and the guest stores n = 3.
  // This call has to come before get-name, because the guest's mode starts at 0, in which it does
  // nothing with the stream.
  auto set = api->call(*store, index_of("on-configuration-changed"),
                       {make_string(std::string(static_cast<std::size_t>(mode), 'x'))});
  if (!set)
    return "set: " + set.error().message();
  auto r = api->call(*store, index_of("get-name"), {});
  return r ? (*r)->s : "error: " + r.error().message();
}

// Gives the extension linker with the host's WASI definitions added. It throws on failure because
// the fatal gtest assertions can only be used in functions returning void.
Linker wasi_linker() {
  auto linker = extension_linker();
  auto r = wasi::add_to_linker(linker);
  if (!r)
    throw std::logic_error(r.error().message());
  return linker;
}

// A guest of the extension world that also imports sockets and the file system.
const char* kNetworkWit = R"(
package wasi:sockets@0.2.6 {
  interface network {
    resource network;
    enum error-code {
      unknown, access-denied, not-supported, invalid-argument, out-of-memory, timeout,
      concurrency-conflict, not-in-progress, would-block, invalid-state, new-socket-limit,
      address-not-bindable, address-in-use, remote-unreachable, connection-refused,
      connection-reset, connection-aborted, datagram-too-large, name-unresolvable,
      temporary-resolver-failure, permanent-resolver-failure,
    }
    enum ip-address-family { ipv4, ipv6 }
  }
  interface instance-network {
    use network.{network};
    instance-network: func() -> network;
  }
  interface tcp {
    resource tcp-socket;
  }
  interface tcp-create-socket {
    use network.{error-code, ip-address-family};
    use tcp.{tcp-socket};
    create-tcp-socket: func(address-family: ip-address-family) -> result<tcp-socket, error-code>;
  }
  interface udp {
    resource udp-socket;
  }
  interface udp-create-socket {
    use network.{error-code, ip-address-family};
    use udp.{udp-socket};
    create-udp-socket: func(address-family: ip-address-family) -> result<udp-socket, error-code>;
  }
  interface ip-name-lookup {
    use network.{network, error-code};
    resource resolve-address-stream;
    resolve-addresses: func(network: borrow<network>, name: string) -> result<resolve-address-stream, error-code>;
  }
}

package wasi:filesystem@0.2.6 {
  interface types {
    enum descriptor-type {
      unknown, block-device, character-device, directory, fifo, symbolic-link, regular-file,
      socket,
    }
    enum error-code {
      access, would-block, already, bad-descriptor, busy, deadlock, quota, exist,
      file-too-large, illegal-byte-sequence, in-progress, interrupted, invalid, io,
      is-directory, loop, too-many-links, message-size, name-too-long, no-device, no-entry,
      no-lock, insufficient-memory, insufficient-space, not-directory, not-empty,
      not-recoverable, unsupported, no-tty, no-such-device, overflow, not-permitted, pipe,
      read-only, invalid-seek, text-file-busy, cross-device,
    }
    resource descriptor {
      get-type: func() -> result<descriptor-type, error-code>;
    }
  }
  interface preopens {
    use types.{descriptor};
    get-directories: func() -> list<tuple<descriptor, string>>;
  }
}
)";

// get-name: mode 1 reports the preopens and what each network operation answered
// ("<ok|err>:<error-code case>"); mode 2 uses a descriptor the guest was never given.
const char* kNetworkGuest = R"c(
#define SOCK(i, name) __attribute__((import_module("wasi:sockets/" i "@0.2.6"), import_name(name)))
#define FS(i, name) __attribute__((import_module("wasi:filesystem/" i "@0.2.6"), import_name(name)))
SOCK("instance-network", "instance-network") int instance_network(void);
SOCK("network", "[resource-drop]network") void drop_network(int self);
SOCK("tcp-create-socket", "create-tcp-socket") void create_tcp(int family, void* ret);
SOCK("udp-create-socket", "create-udp-socket") void create_udp(int family, void* ret);
SOCK("ip-name-lookup", "resolve-addresses") void resolve(int net, const char* p, int n, void* ret);
FS("preopens", "get-directories") void get_directories(void* ret);
FS("types", "[method]descriptor.get-type") void get_type(int self, void* ret);
static int mode;
static char out[128];
static int len;
static void put(const char* s) { while (*s) out[len++] = *s++; }
static void put_int(int v) {
  char d[12]; int n = 0;
  do { d[n++] = (char)('0' + v % 10); v /= 10; } while (v);
  while (n) out[len++] = d[--n];
}
static void put_result(const char* what, const int* ret) {
  put(what);
  put(((const unsigned char*)ret)[0] == 0 ? "=ok:" : "=err:");
  put_int(((const unsigned char*)ret)[4]);
  put(" ");
}
void tx_on_configuration_changed(int p, int n) { (void)p; mode = n; }
void* tx_get_name(void) {
  static _Alignas(8) int ret[4];
  static _Alignas(4) struct { const char* p; int n; } r;
  len = 0;
  if (mode == 1) {
    get_directories(ret);
    put("preopens="); put_int(ret[1]); put(" ");
    int net = instance_network();
    create_tcp(0, ret); put_result("tcp", ret);
    create_udp(1, ret); put_result("udp", ret);
    resolve(net, "localhost", 9, ret); put_result("lookup", ret);
    drop_network(net);
  } else if (mode == 2) {
    get_type(5, ret);
    put_result("get-type", ret);
  }
  r.p = out; r.n = len;
  return &r;
}
)c";

// Adds the socket and file system imports to the extension world and appends the packages that
// declare them. Every insert uses the same position just after the world's opening line, so the
// imports end up in the reverse of the order listed here. The position stays valid because nothing
// before it changes.
std::string with_network() {
  auto wit = testing::world_wit();
  auto world = wit.find("world extension {\n");
  for (const char* iface : {"wasi:sockets/instance-network", "wasi:sockets/tcp-create-socket",
                            "wasi:sockets/udp-create-socket", "wasi:sockets/ip-name-lookup",
                            "wasi:filesystem/types", "wasi:filesystem/preopens"})
    wit.insert(world + 18, std::string("  import ") + iface + "@0.2.6;\n");
  return wit + kNetworkWit;
}

// Does for the network guest what run does for the stdout guest, with the same stage prefixes and
// the mode again sent as a string length. The version is fixed at 0.2.6, in the guest's import
// names as well as in its WIT.
std::string run_network_guest(int mode) {
  auto compiled =
      load_component_bytes(testing::build_component(kNetworkGuest, with_network()), "net.wasm");
  if (!compiled)
    return "load: " + compiled.error().message();
  auto store = std::move(*ComponentStore::create());
  auto linker = wasi_linker(); // host functions are reached through the linker while it runs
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

// For each operation the guest prints byte 0 of the result, which tells ok from err, and byte 4,
// where the payload starts because the ok case holds a 4-byte handle. The number after "preopens="
// is the length of the returned list. In mode 2 the handle 5 is a constant in the guest that no
// host call returned, so the call must end in an error before any result is printed.
TEST(Wasi, NetworkIsRefusedAndNoDirectoryIsOpen) {
  // access-denied is case 1 of the sockets' error-code.
  EXPECT_EQ(run_network_guest(1), "preopens=0 tcp=err:1 udp=err:1 lookup=err:1 ");
  // No descriptor can be had, so a descriptor method only ever sees a handle it does not know.
  EXPECT_EQ(run_network_guest(2), "error: unknown handle index 5");
}

// A component importing every interface of WASI 0.2 as the standard declares it, sockets and the
// file system included, links against the host's definitions.
TEST(Wasi, EveryStandardImportLinks) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("tarn-wasi-dummy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto root = testing::source_dir().parent_path().parent_path();
  auto jco = root / "third_party/node_modules/@bytecodealliance/jco";
  // The script is given the path of jco's API module, the directory of the WIT files, the WASI
  // version and the output path. The test therefore needs node on the PATH and jco installed under
  // third_party. Error output is merged into standard output.
  std::string cmd = "node " + (testing::source_dir() / "tests/tools/make_wasi_dummy.mjs").string() +
                    " " + (jco / "dist/api.js").string() + " " +
                    (jco / "lib/wit/builtin/0.2.12").string() + " 0.2.12 " +
                    (dir / "all.wasm").string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto compiled = load_component_file(dir / "all.wasm");
  // The component has been loaded by now, so the directory can go. Removing it before the
  // assertions means that a failed load does not leave it behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(compiled) << compiled.error().message();
  auto linker = wasi_linker();
  auto linked = ComponentInstance::resolve((*compiled)->component, linker, nullptr);
  EXPECT_TRUE(linked) << linked.error().message();
  // The same component must fail to resolve without WASI in the linker. This shows that the
  // success above comes from the host's WASI definitions and not from imports being ignored.
  auto bare = ComponentInstance::resolve((*compiled)->component, extension_linker(), nullptr);
  EXPECT_FALSE(bare);
}

TEST(Wasi, StdoutReachesTheLogThroughAHandle) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink holds references to the local mutex and vector, so it must be cleared before they go
  // out of scope.
  log::set_sink([&](const log::Record& r) {
    std::lock_guard lock(mu);
    lines.push_back(std::string(r.target) + " " + std::string(r.message));
  });
  auto linker = wasi_linker();
  EXPECT_EQ(run("0.2.6", 1, linker), "ok");
  // Clearing the sink before the comparison also keeps later log records from changing the vector
  // while it is read without the lock.
  log::set_sink({});
  // Exactly one record is expected: the log target, a space, then the message with its stream tag.
  // The newline the guest wrote ends the line and is not part of the message.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "tarn_lib::commands::extension_wasm [wasm-stdout] hello from guest"});
}

TEST(Wasi, HandleRules) {
  auto linker = wasi_linker();
  // The first handle a store gives out is 1, as slot 0 is never used. The first drop succeeds, and
  // the second finds nothing at index 1 and ends the call with an error.
  EXPECT_EQ(run("0.2.6", 2, linker), "error: unknown handle index 1");
  // Here the single drop is valid, and the write after it is what fails, so methods check their
  // handle just as drops do.
  EXPECT_EQ(run("0.2.6", 3, linker), "error: unknown handle index 1");
}

// A guest that keeps taking handles traps once it would hold more than a million; the table never
// grows past them.
TEST(Wasi, LiveHandlesAreBounded) {
  auto linker = wasi_linker();
  auto compiled =
      load_component_bytes(testing::build_component(guest("0.2.6"), with_wasi("0.2.6")), "w.wasm");
  ASSERT_TRUE(compiled) << compiled.error().message();
  auto store = std::move(*ComponentStore::create());
  auto api = ExtensionApi::instantiate(*store, **compiled, linker);
  ASSERT_TRUE(api) << api.error().message();
  // Four characters select mode 4, in which the guest calls get-stdout in an endless loop. Only
  // the trap at the limit ends the next call.
  ASSERT_TRUE(api->call(*store, index_of("on-configuration-changed"), {make_string("xxxx")}));
  auto r = api->call(*store, index_of("get-name"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wasm trap: resource table limit of 1000000 handles exceeded");
  EXPECT_TRUE(r.error().trap);
  // The trap is recorded on the store as well as in the error returned.
  EXPECT_TRUE(store->trapped);
  EXPECT_EQ(store->handles.size(), kMaxHandles + 1); // slot 0 is never used
}

// Exercises the handle table directly, without a guest. Filling it hands out the handles 1 to
// kMaxHandles, and the next add is refused. Once handle 7 is removed, one more add succeeds and
// gets index 7 back, and the add after that is refused again, so the limit counts live handles and
// not all those ever given out.
TEST(HandleTable, FreedSlotsAreReusedAtTheLimit) {
  ComponentStore s;
  for (std::size_t k = 0; k < kMaxHandles; ++k)
    ASSERT_TRUE(s.add_handle({"output-stream", k, true}));
  auto over = s.add_handle({"output-stream", 0, true});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "wasm trap: resource table limit of 1000000 handles exceeded");
  s.remove_handle(7);
  auto again = s.add_handle({"output-stream", 1, true});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 7u);
  EXPECT_FALSE(s.add_handle({"output-stream", 2, true}));
}

// The same host definitions serve guests built for 0.2.3 and, in the tests above, 0.2.6 and
// 0.2.12. Version 0.3.0 is refused because under semver a change of the minor number is a breaking
// one while the major number is 0.
TEST(Wasi, VersionsLinkBySemverCompatibility) {
  auto linker = wasi_linker();
  EXPECT_EQ(run("0.2.3", 1, linker), "ok");
  // The world imports only wasi:cli/stdout, yet the error names wasi:io/error: stdout uses
  // streams, which in turn uses error, so the component imports those interfaces too.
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
