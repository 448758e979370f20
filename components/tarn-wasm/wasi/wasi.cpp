/*
 * Registers the WASI host interfaces a guest extension can import, with real answers for
 * randomness, clocks and output, and fixed answers for streams, files, sockets and terminals.
 * add_to_linker builds a Funcs map for an interface, pairing function names with a FuncType and a
 * host lambda, and passes it to define, which enters it in the Linker; add_sockets does the same
 * as the last step. No host object stands behind a handle: its representation is a bare number,
 * and the stream numbers are what link get-stdout to a later write. Enum and variant codes are
 * positions in the name lists, so lists and constants have to change together. The first failing
 * define ends the setup.
 */
#include "wasi/wasi.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>

#include "tarn/log.hpp"
#include "tarn/utf8.hpp"

namespace tarn::wasm::wasi {
namespace {

using Funcs = std::map<std::string, HostFunction, std::less<>>;
using Args = std::vector<Value>;
using Result = std::expected<Value, WasmError>;

// The element type goes into elem, the slot that option_of also uses and that result_of uses for
// its ok side; the kind decides how it is read.
ValTypePtr list_of(ValTypePtr elem) {
  ValType t{TypeKind::list};
  t.elem = std::move(elem);
  return make_type(std::move(t));
}
// Tuple members are stored as fields with empty names, so a member is identified by its position
// alone. That is why a tuple value can be built with make_record, as insecure-seed does.
ValTypePtr tuple_of(std::vector<ValTypePtr> members) {
  ValType t{TypeKind::tuple};
  for (auto& m : members)
    t.fields.emplace_back("", std::move(m));
  return make_type(std::move(t));
}
ValTypePtr option_of(ValTypePtr elem) {
  ValType t{TypeKind::option};
  t.elem = std::move(elem);
  return make_type(std::move(t));
}

// Wraps a number in the u slot of a Value. Besides plain integers this serves for handles: a
// function whose result is own(...) returns the representation this way.
Value u64(std::uint64_t x) {
  Value v;
  v.u = x;
  return v;
}

// Bytes from the system's random source; the count is bounded by the copy budget.
std::expected<Value, WasmError> random_bytes(std::uint64_t len) {
  // The length comes straight from the guest, so it is checked before the buffer is allocated; a
  // huge request fails here without reserving memory. A length equal to kCopyBudget still passes.
  if (len > kCopyBudget)
    return std::unexpected(copy_budget_error());
  std::string bytes(static_cast<std::size_t>(len), '\0');
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop continues from where the last
  // call stopped. If 1000 bytes are wanted and 600 arrive, the next call asks for 400 at offset
  // 600. A length of 0 skips the loop and gives an empty byte value.
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      // A signal interrupted the call before any bytes were delivered; got is unchanged, so the
      // same request is repeated. Any other error ends the function.
      if (errno == EINTR)
        continue;
      return std::unexpected(WasmError::text("random source failed"));
    }
    got += static_cast<std::size_t>(n);
  }
  return make_bytes(std::move(bytes));
}

// Accepts a result only when one call fills all eight bytes. A short read or an error leads to
// another attempt for the whole word, so the caller gets no error value to handle.
std::uint64_t random_u64() {
  std::uint64_t x = 0;
  while (::getrandom(&x, sizeof x, 0) != static_cast<ssize_t>(sizeof x)) {
  }
  return x;
}

// Builds the full instance name, such as wasi:io/poll followed by @ and kVersion. Since define
// calls this for each interface, they are all registered under the same version.
std::string name(const char* iface) {
  return std::string(iface) + "@" + kVersion;
}

// A handle type refers to its resource by bare name, without the interface. borrow("error") in the
// socket and file system signatures therefore names the resource that is defined with
// wasi:io/error.
ValTypePtr handle_of(TypeKind kind, const char* resource) {
  ValType t{kind};
  t.resource = resource;
  return make_type(std::move(t));
}
ValTypePtr own(const char* r) {
  return handle_of(TypeKind::own, r);
}
ValTypePtr borrow(const char* r) {
  return handle_of(TypeKind::borrow, r);
}
// Either side may be null, which means that case has no payload: result_of(nullptr, stream_error)
// is a result whose ok carries nothing. The ok type goes into elem and the error type into err.
ValTypePtr result_of(ValTypePtr ok, ValTypePtr err) {
  ValType t{TypeKind::result};
  t.elem = std::move(ok);
  t.err = std::move(err);
  return make_type(std::move(t));
}

// The order of names is significant for an enum, because a value is sent as the index of its case.
// Inserting a name in the middle shifts the codes of those after it.
ValTypePtr named(TypeKind kind, std::vector<std::string> names) {
  ValType t{kind};
  t.names = std::move(names);
  return make_type(std::move(t));
}
ValTypePtr enum_of(std::vector<std::string> names) {
  return named(TypeKind::enum_, std::move(names));
}
ValTypePtr flags_of(std::vector<std::string> names) {
  return named(TypeKind::flags, std::move(names));
}
// Records and variants share the same storage, a list of name and type pairs in fields. For a
// record the pairs are members, for a variant they are cases.
ValTypePtr labeled(TypeKind kind, std::vector<std::pair<std::string, ValTypePtr>> fields) {
  ValType t{kind};
  t.fields = std::move(fields);
  return make_type(std::move(t));
}
ValTypePtr record_of(std::vector<std::pair<std::string, ValTypePtr>> fields) {
  return labeled(TypeKind::record, std::move(fields));
}
// Cases without a payload have a null type.
ValTypePtr variant_of(std::vector<std::pair<std::string, ValTypePtr>> cases) {
  return labeled(TypeKind::variant, std::move(cases));
}

// A host function answering err(<case `code` of an error enum>) whatever it is given.
HostFunction refusing(FuncType type, std::uint64_t code) {
  // The FuncType has to return a result whose error side is an enum, since the answer is built in
  // that shape. For code 3 the outer value has u = 1, selecting err, and one item with u = 3, the
  // enum case. The code is captured by value because the function is called long after the setup
  // has returned. The arguments are not read.
  return {std::move(type),
          [code](ComponentStore&, std::vector<Value>&) -> std::expected<Value, WasmError> {
            Value e;
            e.u = code;
            Value r;
            r.u = 1;
            r.items.push_back(std::move(e));
            return r;
          }};
}

// The standard streams a guest can reach, by the representation of their handles.
enum Stream : std::uint64_t { kStdin = 1, kStdout = 2, kStderr = 3 };

// Builds the ok side of a result. u is left at its default, which stands for ok, while the error
// builders set it to 1. Without an argument items stays empty, matching a result type whose ok
// side is null.
Value ok_value(std::optional<Value> v = std::nullopt) {
  Value r;
  if (v)
    r.items.push_back(std::move(*v));
  return r;
}
// err(closed) of result<_, stream-error>.
Value closed() {
  Value e;
  // The index refers to the case list of stream_error in add_to_linker, where
  // last-operation-failed comes first and closed second. This case has no payload, so e gets no
  // items.
  e.u = 1; // the `closed` case
  Value r;
  r.u = 1;
  r.items.push_back(std::move(e));
  return r;
}

constexpr std::string_view kLogTarget = "tarn_lib::commands::extension_wasm";

// Guest output goes to the application log, never to the process's standard streams.
void write_out(std::uint64_t stream, Value& bytes) {
  // The text is moved out of the argument, so the caller's Value no longer holds its bytes after
  // this call.
  std::string text = std::move(bytes.s);
  // Each write becomes a log entry of its own, so trailing line ends are dropped: "ready\r\n" is
  // logged as "ready". Line breaks inside the text are kept.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  // A write made up of line ends alone, or of no bytes, adds no log entry; the guest still gets ok
  // from the write.
  if (text.empty())
    return;
  // Guest output is arbitrary bytes and need not be valid UTF-8, hence the lossy conversion before
  // it reaches the log. Any stream number other than kStderr gets the stdout prefix.
  log::info(kLogTarget, "{}{}", stream == kStderr ? "[wasm-stderr] " : "[wasm-stdout] ",
            utf8_lossy(text));
}

// Registers one interface: first the instance, then its resources, then its functions, all under
// the versioned name. It returns the first error and does not undo what was already entered. funcs
// is taken by value so that each HostFunction can be moved into the linker; callers hand their map
// over and don't use it again.
std::expected<void, WasmError> define(Linker& linker, const char* iface, Funcs funcs,
                                      std::vector<const char*> resources = {}) {
  auto n = name(iface);
  if (auto r = linker.define_instance(n); !r)
    return r;
  for (auto* res : resources)
    if (auto r = linker.define_resource(n, res, {}); !r)
      return r;
  for (auto& [fname, fn] : funcs)
    if (auto r = linker.define_function(n, fname, std::move(fn)); !r)
      return r;
  return {};
}

// Extensions have no network: a network handle can be had, but every socket creation, name lookup
// and socket operation answers access-denied.
std::expected<void, WasmError> add_sockets(Linker& linker) {
  // These type pointers are shared between many signatures below, so a type such as socket_address
  // is built once and reused wherever it appears.
  auto u8 = prim(TypeKind::u8), u16 = prim(TypeKind::u16), u32 = prim(TypeKind::u32),
       u64t = prim(TypeKind::u64), str = prim(TypeKind::string), boolean = prim(TypeKind::bool_);
  auto bytes = list_of(u8);
  auto error_code = enum_of({"unknown",
                             "access-denied",
                             "not-supported",
                             "invalid-argument",
                             "out-of-memory",
                             "timeout",
                             "concurrency-conflict",
                             "not-in-progress",
                             "would-block",
                             "invalid-state",
                             "new-socket-limit",
                             "address-not-bindable",
                             "address-in-use",
                             "remote-unreachable",
                             "connection-refused",
                             "connection-reset",
                             "connection-aborted",
                             "datagram-too-large",
                             "name-unresolvable",
                             "temporary-resolver-failure",
                             "permanent-resolver-failure"});
  // Index of access-denied in the list above, counting from 0. refusing sends this number to the
  // guest, so a change in the order of the list has to be matched here.
  constexpr std::uint64_t kAccessDenied = 1;
  auto family = enum_of({"ipv4", "ipv6"});
  auto ipv4 = tuple_of({u8, u8, u8, u8});
  auto ipv6 = tuple_of({u16, u16, u16, u16, u16, u16, u16, u16});
  auto ip_address = variant_of({{"ipv4", ipv4}, {"ipv6", ipv6}});
  // The address family is expressed by the variant case, and the two records differ: the ipv6 one
  // has flow-info and scope-id besides port and address. Field order is part of the type.
  auto socket_address = variant_of(
      {{"ipv4", record_of({{"port", u16}, {"address", ipv4}})},
       {"ipv6",
        record_of({{"port", u16}, {"flow-info", u32}, {"address", ipv6}, {"scope-id", u32}})}});
  // Wraps an ok type in a result with the socket error enum. It captures error_code by reference,
  // which is fine because it is called only while this function is building its signatures; the
  // host functions themselves don't hold it.
  auto net_result = [&](ValTypePtr ok) { return result_of(std::move(ok), error_code); };
  // The pollable's number 1 refers to nothing in particular. Readiness is answered by
  // wasi:io/poll, which ignores the number, so one representation serves for all pollables.
  auto subscribe = [](ComponentStore&, Args&) -> Result { return u64(1); }; // always ready
  using Param = std::pair<std::string, ValTypePtr>;
  Param net{"network", borrow("network")};

  Funcs network;
  // Translates a stream error into a socket error code where one applies. The answer is none for
  // whatever error handle is passed, since no error here originates from a socket.
  network["network-error-code"] = {FuncType{{{"err", borrow("error")}}, option_of(error_code)},
                                   [](ComponentStore&, Args&) -> Result { return make_none(); }};
  if (auto r = define(linker, "wasi:sockets/network", std::move(network), {"network"}); !r)
    return r;
  Funcs instance;
  // Hands out the network handle that other calls ask for. Its number is not looked at again: the
  // functions that borrow a network are built with refusing, which ignores its arguments.
  instance["instance-network"] = {FuncType{{}, own("network")},
                                  [](ComponentStore&, Args&) -> Result { return u64(1); }};
  if (auto r = define(linker, "wasi:sockets/instance-network", std::move(instance)); !r)
    return r;

  Funcs lookup;
  lookup["resolve-addresses"] = refusing(
      FuncType{{net, {"name", str}}, net_result(own("resolve-address-stream"))}, kAccessDenied);
  Param stream_self{"self", borrow("resolve-address-stream")};
  // resolve-addresses above never yields a stream, so a guest has no handle to call this on. It is
  // defined all the same, so that a component importing the interface finds the function with its
  // expected type.
  lookup["[method]resolve-address-stream.resolve-next-address"] =
      refusing(FuncType{{stream_self}, net_result(option_of(ip_address))}, kAccessDenied);
  lookup["[method]resolve-address-stream.subscribe"] = {FuncType{{stream_self}, own("pollable")},
                                                        subscribe};
  if (auto r = define(linker, "wasi:sockets/ip-name-lookup", std::move(lookup),
                      {"resolve-address-stream"});
      !r)
    return r;

  Param tcp_self{"self", borrow("tcp-socket")};
  Param value_u64{"value", u64t};
  // Method names without their prefix, each with its parameters and result. net_result(nullptr)
  // marks calls that return nothing on success. The signatures have to match the WASI definition
  // in parameter order and type even though the calls are refused.
  std::pair<const char*, FuncType> tcp_methods[] = {
      {"start-bind", {{tcp_self, net, {"local-address", socket_address}}, net_result(nullptr)}},
      {"finish-bind", {{tcp_self}, net_result(nullptr)}},
      {"start-connect", {{tcp_self, net, {"remote-address", socket_address}}, net_result(nullptr)}},
      {"finish-connect",
       {{tcp_self}, net_result(tuple_of({own("input-stream"), own("output-stream")}))}},
      {"start-listen", {{tcp_self}, net_result(nullptr)}},
      {"finish-listen", {{tcp_self}, net_result(nullptr)}},
      {"accept",
       {{tcp_self},
        net_result(tuple_of({own("tcp-socket"), own("input-stream"), own("output-stream")}))}},
      {"local-address", {{tcp_self}, net_result(socket_address)}},
      {"remote-address", {{tcp_self}, net_result(socket_address)}},
      {"set-listen-backlog-size", {{tcp_self, value_u64}, net_result(nullptr)}},
      {"keep-alive-enabled", {{tcp_self}, net_result(boolean)}},
      {"set-keep-alive-enabled", {{tcp_self, {"value", boolean}}, net_result(nullptr)}},
      {"keep-alive-idle-time", {{tcp_self}, net_result(u64t)}},
      {"set-keep-alive-idle-time", {{tcp_self, value_u64}, net_result(nullptr)}},
      {"keep-alive-interval", {{tcp_self}, net_result(u64t)}},
      {"set-keep-alive-interval", {{tcp_self, value_u64}, net_result(nullptr)}},
      {"keep-alive-count", {{tcp_self}, net_result(u32)}},
      {"set-keep-alive-count", {{tcp_self, {"value", u32}}, net_result(nullptr)}},
      {"hop-limit", {{tcp_self}, net_result(u8)}},
      {"set-hop-limit", {{tcp_self, {"value", u8}}, net_result(nullptr)}},
      {"receive-buffer-size", {{tcp_self}, net_result(u64t)}},
      {"set-receive-buffer-size", {{tcp_self, value_u64}, net_result(nullptr)}},
      {"send-buffer-size", {{tcp_self}, net_result(u64t)}},
      {"set-send-buffer-size", {{tcp_self, value_u64}, net_result(nullptr)}},
      {"shutdown",
       {{tcp_self, {"shutdown-type", enum_of({"receive", "send", "both"})}}, net_result(nullptr)}},
  };
  Funcs tcp;
  // Adds the resource prefix, so "accept" is registered as "[method]tcp-socket.accept". The type
  // is moved out of the table, which is therefore good for a single pass.
  for (auto& [method, type] : tcp_methods)
    tcp[std::string("[method]tcp-socket.") + method] = refusing(std::move(type), kAccessDenied);
  // The next three methods return plain values with no error side, so refusing can't serve them
  // and each needs a constant answer.
  tcp["[method]tcp-socket.is-listening"] = {
      FuncType{{tcp_self}, boolean},
      [](ComponentStore&, Args&) -> Result { return make_bool(false); }};
  // An untouched Value reads as enum index 0, which is ipv4 in family.
  tcp["[method]tcp-socket.address-family"] = {
      FuncType{{tcp_self}, family}, [](ComponentStore&, Args&) -> Result { return Value{}; }};
  tcp["[method]tcp-socket.subscribe"] = {FuncType{{tcp_self}, own("pollable")}, subscribe};
  if (auto r = define(linker, "wasi:sockets/tcp", std::move(tcp), {"tcp-socket"}); !r)
    return r;
  Funcs tcp_create;
  // Refusing the creation is what keeps a guest from ever holding a tcp-socket; accept, the other
  // function that would return one, is refused as well.
  tcp_create["create-tcp-socket"] = refusing(
      FuncType{{{"address-family", family}}, net_result(own("tcp-socket"))}, kAccessDenied);
  if (auto r = define(linker, "wasi:sockets/tcp-create-socket", std::move(tcp_create)); !r)
    return r;

  Param udp_self{"self", borrow("udp-socket")};
  auto incoming = record_of({{"data", bytes}, {"remote-address", socket_address}});
  auto outgoing = record_of({{"data", bytes}, {"remote-address", option_of(socket_address)}});
  // Unlike the TCP table, this one spells out the full names, because the methods belong to three
  // different resources and no single prefix fits.
  std::pair<const char*, FuncType> udp_methods[] = {
      {"[method]udp-socket.start-bind",
       {{udp_self, net, {"local-address", socket_address}}, net_result(nullptr)}},
      {"[method]udp-socket.finish-bind", {{udp_self}, net_result(nullptr)}},
      {"[method]udp-socket.stream",
       {{udp_self, {"remote-address", option_of(socket_address)}},
        net_result(tuple_of({own("incoming-datagram-stream"), own("outgoing-datagram-stream")}))}},
      {"[method]udp-socket.local-address", {{udp_self}, net_result(socket_address)}},
      {"[method]udp-socket.remote-address", {{udp_self}, net_result(socket_address)}},
      {"[method]udp-socket.unicast-hop-limit", {{udp_self}, net_result(u8)}},
      {"[method]udp-socket.set-unicast-hop-limit",
       {{udp_self, {"value", u8}}, net_result(nullptr)}},
      {"[method]udp-socket.receive-buffer-size", {{udp_self}, net_result(u64t)}},
      {"[method]udp-socket.set-receive-buffer-size", {{udp_self, value_u64}, net_result(nullptr)}},
      {"[method]udp-socket.send-buffer-size", {{udp_self}, net_result(u64t)}},
      {"[method]udp-socket.set-send-buffer-size", {{udp_self, value_u64}, net_result(nullptr)}},
      {"[method]incoming-datagram-stream.receive",
       {{{"self", borrow("incoming-datagram-stream")}, {"max-results", u64t}},
        net_result(list_of(incoming))}},
      {"[method]outgoing-datagram-stream.check-send",
       {{{"self", borrow("outgoing-datagram-stream")}}, net_result(u64t)}},
      {"[method]outgoing-datagram-stream.send",
       {{{"self", borrow("outgoing-datagram-stream")}, {"datagrams", list_of(outgoing)}},
        net_result(u64t)}},
  };
  Funcs udp;
  for (auto& [fn, type] : udp_methods)
    udp[fn] = refusing(std::move(type), kAccessDenied);
  udp["[method]udp-socket.address-family"] = {
      FuncType{{udp_self}, family}, [](ComponentStore&, Args&) -> Result { return Value{}; }};
  // The three subscribe functions differ only in the resource they borrow. They return a pollable
  // directly, with no result around it, so they answer with one instead of refusing.
  for (const char* resource :
       {"udp-socket", "incoming-datagram-stream", "outgoing-datagram-stream"})
    udp[std::string("[method]") + resource + ".subscribe"] = {
        FuncType{{{"self", borrow(resource)}}, own("pollable")}, subscribe};
  if (auto r = define(linker, "wasi:sockets/udp", std::move(udp),
                      {"udp-socket", "incoming-datagram-stream", "outgoing-datagram-stream"});
      !r)
    return r;
  Funcs udp_create;
  udp_create["create-udp-socket"] = refusing(
      FuncType{{{"address-family", family}}, net_result(own("udp-socket"))}, kAccessDenied);
  return define(linker, "wasi:sockets/udp-create-socket", std::move(udp_create));
}

} // namespace

// Makes all interfaces available on the given linker. On an error it returns at once and leaves
// the instances defined so far in place, so a linker that failed here is only partly filled.
std::expected<void, WasmError> add_to_linker(Linker& linker) {
  auto u8 = prim(TypeKind::u8), u32 = prim(TypeKind::u32), u64t = prim(TypeKind::u64),
       str = prim(TypeKind::string);
  auto bytes = list_of(u8);

  Funcs random;
  // Arguments are read by position: a[0] is len because it is the first parameter in the FuncType
  // beside it. The lambdas here don't check count or kind, so a signature and its lambda must be
  // changed together.
  random["get-random-bytes"] = {
      FuncType{{{"len", u64t}}, bytes},
      [](ComponentStore&, Args& a) -> Result { return random_bytes(a[0].u); }};
  random["get-random-u64"] = {FuncType{{}, u64t},
                              [](ComponentStore&, Args&) -> Result { return u64(random_u64()); }};
  // The insecure interface draws on the same system source as the secure one. WASI permits weaker
  // numbers here but doesn't require them, so no second generator is kept.
  Funcs insecure;
  insecure["get-insecure-random-bytes"] = {
      FuncType{{{"len", u64t}}, bytes},
      [](ComponentStore&, Args& a) -> Result { return random_bytes(a[0].u); }};
  insecure["get-insecure-random-u64"] = {
      FuncType{{}, u64t}, [](ComponentStore&, Args&) -> Result { return u64(random_u64()); }};
  Funcs seed;
  seed["insecure-seed"] = {FuncType{{}, tuple_of({u64t, u64t})},
                           [](ComponentStore&, Args&) -> Result {
                             return make_record({u64(random_u64()), u64(random_u64())});
                           }};

  ValType dt{TypeKind::record};
  dt.fields = {{"seconds", u64t}, {"nanoseconds", u32}};
  auto datetime = make_type(std::move(dt));
  Funcs wall;
  wall["now"] = {FuncType{{}, datetime}, [](ComponentStore&, Args&) -> Result {
                   auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
                   // A system clock set before 1970 gives a negative count, which would turn into
                   // an enormous number in the unsigned casts below. It is reported as the epoch
                   // instead.
                   if (ns < 0)
                     ns = 0;
                   // Splits the count into whole seconds and the remainder: 1500000000 ns becomes
                   // seconds 1 and nanoseconds 500000000. The remainder stays below one billion,
                   // so it fits the u32 field of datetime.
                   return make_record({u64(static_cast<std::uint64_t>(ns) / 1000000000),
                                       u64(static_cast<std::uint64_t>(ns) % 1000000000)});
                 }};
  wall["resolution"] = {FuncType{{}, datetime}, [](ComponentStore&, Args&) -> Result {
                          return make_record({u64(0), u64(1)});
                        }};

  // No arguments, no environment variables and no working directory for extensions.
  Funcs environment;
  // A default Value has no items, which reads as an empty list; get-arguments below relies on the
  // same thing.
  environment["get-environment"] = {FuncType{{}, list_of(tuple_of({str, str}))},
                                    [](ComponentStore&, Args&) -> Result { return Value{}; }};
  environment["get-arguments"] = {FuncType{{}, list_of(str)},
                                  [](ComponentStore&, Args&) -> Result { return Value{}; }};
  environment["initial-cwd"] = {FuncType{{}, option_of(str)},
                                [](ComponentStore&, Args&) -> Result { return make_none(); }};

  // Neither elem nor err is set, so both sides are without payload and the status is just the
  // discriminant: 0 for ok, 1 for err.
  ValType status{TypeKind::result};
  Funcs exit;
  // A guest that calls exit must not continue, so the function answers with a WasmError instead of
  // a value. This holds for a successful exit too; the message text is what tells the two outcomes
  // apart.
  exit["exit"] = {FuncType{{{"status", make_type(std::move(status))}}, nullptr},
                  [](ComponentStore&, Args& a) -> Result {
                    return std::unexpected(WasmError::text(
                        a[0].u == 0 ? "guest exited with success" : "guest exited with failure"));
                  }};
  // The code is reduced to zero or non-zero. Codes 2 and 70 give the same message, and the number
  // itself is not passed on.
  exit["exit-with-code"] = {
      FuncType{{{"status-code", u8}}, nullptr}, [](ComponentStore&, Args& a) -> Result {
        return std::unexpected(WasmError::text(a[0].u == 0 ? "guest exited with success"
                                                           : "guest exited with failure"));
      }};

  // Gathers the interfaces that define no resources of their own. The table holds pointers so the
  // maps aren't copied; the loop moves each one into define, after which the local map must not be
  // used.
  std::pair<const char*, Funcs*> plain[] = {
      {"wasi:random/random", &random},        {"wasi:random/insecure", &insecure},
      {"wasi:random/insecure-seed", &seed},   {"wasi:clocks/wall-clock", &wall},
      {"wasi:cli/environment", &environment}, {"wasi:cli/exit", &exit}};
  for (auto& [iface, funcs] : plain)
    if (auto r = define(linker, iface, std::move(*funcs)); !r)
      return r;

  auto boolean = prim(TypeKind::bool_);
  // For functions whose result type is null; the returned Value is a placeholder that carries no
  // meaning.
  auto nothing = [](ComponentStore&, Args&) -> Result { return Value{}; };
  auto pollable = [](ComponentStore&, Args&) -> Result { return u64(1); }; // always ready

  // wasi:io/error: errors carry no text of their own here.
  Funcs error;
  error["[method]error.to-debug-string"] = {
      FuncType{{{"self", borrow("error")}}, str},
      [](ComponentStore&, Args&) -> Result { return make_string(""); }};
  if (auto r = define(linker, "wasi:io/error", std::move(error), {"error"}); !r)
    return r;

  // wasi:io/poll: every pollable is ready at once (all host streams are synchronous).
  Funcs poll;
  poll["[method]pollable.ready"] = {
      FuncType{{{"self", borrow("pollable")}}, boolean},
      [](ComponentStore&, Args&) -> Result { return make_bool(true); }};
  poll["[method]pollable.block"] = {FuncType{{{"self", borrow("pollable")}}, nullptr}, nothing};
  // Returns the positions of the ready entries in the input list, which here means all of them:
  // three pollables give [0, 1, 2]. It returns without waiting, also for pollables that came from
  // the clock.
  poll["poll"] = {FuncType{{{"in", list_of(borrow("pollable"))}}, list_of(u32)},
                  [](ComponentStore&, Args& a) -> Result {
                    std::vector<std::uint32_t> ready(a[0].items.size());
                    for (std::size_t i = 0; i < ready.size(); ++i)
                      ready[i] = static_cast<std::uint32_t>(i);
                    return make_u32_list(ready);
                  }};
  if (auto r = define(linker, "wasi:io/poll", std::move(poll), {"pollable"}); !r)
    return r;

  // wasi:io/streams: standard input is empty; standard output and error go to the log.
  ValType se{TypeKind::variant};
  // closed() encodes its case as index 1 of this list, so the order of the two entries must stay
  // as it is.
  se.fields = {{"last-operation-failed", own("error")}, {"closed", nullptr}};
  auto stream_error = make_type(std::move(se));
  auto unit_result = result_of(nullptr, stream_error);
  auto u64_result = result_of(u64t, stream_error);
  auto bytes_result = result_of(bytes, stream_error);
  auto in_self = std::pair<std::string, ValTypePtr>{"self", borrow("input-stream")};
  auto out_self = std::pair<std::string, ValTypePtr>{"self", borrow("output-stream")};
  auto len = std::pair<std::string, ValTypePtr>{"len", u64t};
  // Reading stdin answers closed and not an ok with zero bytes. In WASI an empty read means that
  // nothing is available yet, and a guest would keep asking; closed tells it that the input has
  // ended.
  auto answer_closed = [](ComponentStore&, Args&) -> Result { return closed(); };
  auto answer_ok = [](ComponentStore&, Args&) -> Result { return ok_value(); };
  // Serves both write and blocking-write-and-flush, as the text is logged before the call returns.
  // a[0].u is the stream number and a[1] the contents, which write_out empties. The stdin number
  // is answered with closed; other numbers go on to the log.
  auto write = [](ComponentStore&, Args& a) -> Result {
    if (a[0].u == kStdin)
      return closed();
    write_out(a[0].u, a[1]);
    return ok_value();
  };
  Funcs streams;
  streams["[method]input-stream.read"] = {FuncType{{in_self, len}, bytes_result}, answer_closed};
  streams["[method]input-stream.blocking-read"] = {FuncType{{in_self, len}, bytes_result},
                                                   answer_closed};
  streams["[method]input-stream.skip"] = {FuncType{{in_self, len}, u64_result}, answer_closed};
  streams["[method]input-stream.blocking-skip"] = {FuncType{{in_self, len}, u64_result},
                                                   answer_closed};
  streams["[method]input-stream.subscribe"] = {FuncType{{in_self}, own("pollable")}, pollable};
  // A guest asks here how many bytes it may write next. The answer is a constant, not a count that
  // shrinks with each write, because output is handed on at once and no buffer fills up.
  streams["[method]output-stream.check-write"] = {
      FuncType{{out_self}, u64_result},
      [](ComponentStore&, Args&) -> Result { return ok_value(u64(65536)); }};
  streams["[method]output-stream.write"] = {FuncType{{out_self, {"contents", bytes}}, unit_result},
                                            write};
  streams["[method]output-stream.blocking-write-and-flush"] = {
      FuncType{{out_self, {"contents", bytes}}, unit_result}, write};
  // Nothing is held back between a write and a flush, so there is no work to do and ok is already
  // true.
  streams["[method]output-stream.flush"] = {FuncType{{out_self}, unit_result}, answer_ok};
  streams["[method]output-stream.blocking-flush"] = {FuncType{{out_self}, unit_result}, answer_ok};
  streams["[method]output-stream.subscribe"] = {FuncType{{out_self}, own("pollable")}, pollable};
  // Zero bytes have no use in a text log, so the call succeeds without adding an entry.
  streams["[method]output-stream.write-zeroes"] = {FuncType{{out_self, len}, unit_result},
                                                   answer_ok};
  streams["[method]output-stream.blocking-write-zeroes-and-flush"] = {
      FuncType{{out_self, len}, unit_result}, answer_ok};
  // Splicing would copy from an input stream, and since those have no data the answer is the same
  // closed that a read gives.
  streams["[method]output-stream.splice"] = {
      FuncType{{out_self, {"src", borrow("input-stream")}, len}, u64_result}, answer_closed};
  streams["[method]output-stream.blocking-splice"] = {
      FuncType{{out_self, {"src", borrow("input-stream")}, len}, u64_result}, answer_closed};
  if (auto r =
          define(linker, "wasi:io/streams", std::move(streams), {"input-stream", "output-stream"});
      !r)
    return r;

  // Defines an interface with a single function that returns a fixed stream number. rep is
  // captured by value because the inner lambda lives on in the linker after stream_getter has
  // returned. Repeated calls by the guest yield the same number, hence the same stream.
  auto stream_getter = [&](const char* iface, const char* fn, const char* resource,
                           std::uint64_t rep) {
    Funcs f;
    f[fn] = {FuncType{{}, own(resource)},
             [rep](ComponentStore&, Args&) -> Result { return u64(rep); }};
    return define(linker, iface, std::move(f));
  };
  if (auto r = stream_getter("wasi:cli/stdin", "get-stdin", "input-stream", kStdin); !r)
    return r;
  if (auto r = stream_getter("wasi:cli/stdout", "get-stdout", "output-stream", kStdout); !r)
    return r;
  if (auto r = stream_getter("wasi:cli/stderr", "get-stderr", "output-stream", kStderr); !r)
    return r;

  // No terminal is attached.
  if (auto r = define(linker, "wasi:cli/terminal-input", {}, {"terminal-input"}); !r)
    return r;
  if (auto r = define(linker, "wasi:cli/terminal-output", {}, {"terminal-output"}); !r)
    return r;
  // Interface, function and resource for each standard stream. stdin is paired with
  // terminal-input, the two output streams with terminal-output.
  std::tuple<const char*, const char*, const char*> terminals[] = {
      {"wasi:cli/terminal-stdin", "get-terminal-stdin", "terminal-input"},
      {"wasi:cli/terminal-stdout", "get-terminal-stdout", "terminal-output"},
      {"wasi:cli/terminal-stderr", "get-terminal-stderr", "terminal-output"}};
  for (auto& [iface, fn, resource] : terminals) {
    Funcs f;
    // Answering none is how WASI says that a stream is not a terminal, so a guest that checks will
    // treat its output as non-interactive.
    f[fn] = {FuncType{{}, option_of(own(resource))},
             [](ComponentStore&, Args&) -> Result { return make_none(); }};
    if (auto r = define(linker, iface, std::move(f)); !r)
      return r;
  }

  Funcs monotonic;
  // Uses the steady clock, which does not jump when the system time is changed. Its starting point
  // is arbitrary, so a guest can use differences between two readings but not a reading as a date.
  monotonic["now"] = {FuncType{{}, u64t}, [](ComponentStore&, Args&) -> Result {
                        return u64(static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count()));
                      }};
  monotonic["resolution"] = {FuncType{{}, u64t},
                             [](ComponentStore&, Args&) -> Result { return u64(1); }};
  // The requested time is ignored in this function and the next: the pollable counts as ready at
  // once, so a guest that sleeps by polling on it resumes immediately.
  monotonic["subscribe-instant"] = {FuncType{{{"when", u64t}}, own("pollable")}, pollable};
  monotonic["subscribe-duration"] = {FuncType{{{"when", u64t}}, own("pollable")}, pollable};
  if (auto r = define(linker, "wasi:clocks/monotonic-clock", std::move(monotonic)); !r)
    return r;

  // The file system has no preopened directory, so no descriptor ever exists: every descriptor
  // operation answers bad-descriptor.
  auto error_code = enum_of({"access",
                             "would-block",
                             "already",
                             "bad-descriptor",
                             "busy",
                             "deadlock",
                             "quota",
                             "exist",
                             "file-too-large",
                             "illegal-byte-sequence",
                             "in-progress",
                             "interrupted",
                             "invalid",
                             "io",
                             "is-directory",
                             "loop",
                             "too-many-links",
                             "message-size",
                             "name-too-long",
                             "no-device",
                             "no-entry",
                             "no-lock",
                             "insufficient-memory",
                             "insufficient-space",
                             "not-directory",
                             "not-empty",
                             "not-recoverable",
                             "unsupported",
                             "no-tty",
                             "no-such-device",
                             "overflow",
                             "not-permitted",
                             "pipe",
                             "read-only",
                             "invalid-seek",
                             "text-file-busy",
                             "cross-device"});
  // Index of bad-descriptor in error_code: access is 0, would-block 1, already 2. It has to follow
  // any change in the order of that list.
  constexpr std::uint64_t kBadDescriptor = 3;
  auto descriptor_flags = flags_of({"read", "write", "file-integrity-sync", "data-integrity-sync",
                                    "requested-write-sync", "mutate-directory"});
  auto path_flags = flags_of({"symlink-follow"});
  auto open_flags = flags_of({"create", "directory", "exclusive", "truncate"});
  auto descriptor_type = enum_of({"unknown", "block-device", "character-device", "directory",
                                  "fifo", "symbolic-link", "regular-file", "socket"});
  auto advice = enum_of({"normal", "sequential", "random", "will-need", "dont-need", "no-reuse"});
  // An optional datetime, since a file system may not record every one of the three times in
  // descriptor_stat.
  auto timestamp = option_of(datetime);
  auto descriptor_stat = record_of({{"type", descriptor_type},
                                    {"link-count", u64t},
                                    {"size", u64t},
                                    {"data-access-timestamp", timestamp},
                                    {"data-modification-timestamp", timestamp},
                                    {"status-change-timestamp", timestamp}});
  // When setting times, a guest can leave one as it is, use the current time or give a value. Only
  // the last case has a payload; the other two have a null type.
  auto new_timestamp =
      variant_of({{"no-change", nullptr}, {"now", nullptr}, {"timestamp", datetime}});
  auto directory_entry = record_of({{"type", descriptor_type}, {"name", str}});
  auto hash_value = record_of({{"lower", u64t}, {"upper", u64t}});
  using Param = std::pair<std::string, ValTypePtr>;
  Param fd_self{"self", borrow("descriptor")}, offset{"offset", u64t}, path{"path", str},
      flags_of_path{"path-flags", path_flags};
  // The file system counterpart of net_result: the same wrapping, with this function's error_code
  // as the error side.
  auto fs_result = [&](ValTypePtr ok) { return result_of(std::move(ok), error_code); };
  // Signatures of the descriptor methods, without their common prefix. Parameter order follows the
  // WASI definition and isn't uniform: read takes length before offset, while advise takes offset
  // before length.
  std::pair<const char*, FuncType> descriptor_methods[] = {
      {"read-via-stream", {{fd_self, offset}, fs_result(own("input-stream"))}},
      {"write-via-stream", {{fd_self, offset}, fs_result(own("output-stream"))}},
      {"append-via-stream", {{fd_self}, fs_result(own("output-stream"))}},
      {"advise", {{fd_self, offset, {"length", u64t}, {"advice", advice}}, fs_result(nullptr)}},
      {"sync-data", {{fd_self}, fs_result(nullptr)}},
      {"get-flags", {{fd_self}, fs_result(descriptor_flags)}},
      {"get-type", {{fd_self}, fs_result(descriptor_type)}},
      {"set-size", {{fd_self, {"size", u64t}}, fs_result(nullptr)}},
      {"set-times",
       {{fd_self,
         {"data-access-timestamp", new_timestamp},
         {"data-modification-timestamp", new_timestamp}},
        fs_result(nullptr)}},
      {"read", {{fd_self, {"length", u64t}, offset}, fs_result(tuple_of({bytes, boolean}))}},
      {"write", {{fd_self, {"buffer", bytes}, offset}, fs_result(u64t)}},
      {"read-directory", {{fd_self}, fs_result(own("directory-entry-stream"))}},
      {"sync", {{fd_self}, fs_result(nullptr)}},
      {"create-directory-at", {{fd_self, path}, fs_result(nullptr)}},
      {"stat", {{fd_self}, fs_result(descriptor_stat)}},
      {"stat-at", {{fd_self, flags_of_path, path}, fs_result(descriptor_stat)}},
      {"set-times-at",
       {{fd_self,
         flags_of_path,
         path,
         {"data-access-timestamp", new_timestamp},
         {"data-modification-timestamp", new_timestamp}},
        fs_result(nullptr)}},
      {"link-at",
       {{fd_self,
         {"old-path-flags", path_flags},
         {"old-path", str},
         {"new-descriptor", borrow("descriptor")},
         {"new-path", str}},
        fs_result(nullptr)}},
      {"open-at",
       {{fd_self, flags_of_path, path, {"open-flags", open_flags}, {"flags", descriptor_flags}},
        fs_result(own("descriptor"))}},
      {"readlink-at", {{fd_self, path}, fs_result(str)}},
      {"remove-directory-at", {{fd_self, path}, fs_result(nullptr)}},
      {"rename-at",
       {{fd_self, {"old-path", str}, {"new-descriptor", borrow("descriptor")}, {"new-path", str}},
        fs_result(nullptr)}},
      {"symlink-at", {{fd_self, {"old-path", str}, {"new-path", str}}, fs_result(nullptr)}},
      {"unlink-file-at", {{fd_self, path}, fs_result(nullptr)}},
      {"metadata-hash", {{fd_self}, fs_result(hash_value)}},
      {"metadata-hash-at", {{fd_self, flags_of_path, path}, fs_result(hash_value)}},
  };
  Funcs fs;
  // Turns each row into a function that refuses with bad-descriptor, for example
  // "[method]descriptor.stat". As in the socket tables, the types are moved out of the rows.
  for (auto& [method, type] : descriptor_methods)
    fs[std::string("[method]descriptor.") + method] = refusing(std::move(type), kBadDescriptor);
  // Returns a bare bool with no room for an error code, so it gets a fixed false instead of going
  // through refusing.
  fs["[method]descriptor.is-same-object"] = {
      FuncType{{fd_self, {"other", borrow("descriptor")}}, boolean},
      [](ComponentStore&, Args&) -> Result { return make_bool(false); }};
  fs["[method]directory-entry-stream.read-directory-entry"] = refusing(
      FuncType{{{"self", borrow("directory-entry-stream")}}, fs_result(option_of(directory_entry))},
      kBadDescriptor);
  // Asks whether a stream error came from the file system. No stream here is backed by a file, so
  // the answer is none for any error.
  fs["filesystem-error-code"] = {FuncType{{{"err", borrow("error")}}, option_of(error_code)},
                                 [](ComponentStore&, Args&) -> Result { return make_none(); }};
  if (auto r = define(linker, "wasi:filesystem/types", std::move(fs),
                      {"descriptor", "directory-entry-stream"});
      !r)
    return r;
  Funcs preopens;
  // A WASI guest gets its first descriptors from this list, and further ones by calling open-at on
  // them. With an empty list and open-at refused, it has no way to obtain one.
  preopens["get-directories"] = {FuncType{{}, list_of(tuple_of({own("descriptor"), str}))},
                                 [](ComponentStore&, Args&) -> Result { return make_list({}); }};
  if (auto r = define(linker, "wasi:filesystem/preopens", std::move(preopens)); !r)
    return r;
  // Sockets come last, and their result becomes the result of the whole setup.
  return add_sockets(linker);
}

} // namespace tarn::wasm::wasi
