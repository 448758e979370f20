#include "wasi/wasi.hpp"

#include <sys/random.h>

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

ValTypePtr list_of(ValTypePtr elem) {
  ValType t{TypeKind::list};
  t.elem = std::move(elem);
  return make_type(std::move(t));
}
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

Value u64(std::uint64_t x) {
  Value v;
  v.u = x;
  return v;
}

// Bytes from the system's random source; the count is bounded by the copy budget.
std::expected<Value, WasmError> random_bytes(std::uint64_t len) {
  if (len > kCopyBudget)
    return std::unexpected(WasmError::text("too much data is being copied between the host and "
                                           "the guest: fuel allocated for hostcalls has been "
                                           "exhausted"));
  std::vector<std::uint8_t> bytes(len);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0)
      return std::unexpected(WasmError::text("random source failed"));
    got += static_cast<std::size_t>(n);
  }
  Value v;
  v.items.reserve(bytes.size());
  for (auto b : bytes)
    v.items.push_back(u64(b));
  return v;
}

std::uint64_t random_u64() {
  std::uint64_t x = 0;
  while (::getrandom(&x, sizeof x, 0) != static_cast<ssize_t>(sizeof x)) {
  }
  return x;
}

std::string name(const char* iface) {
  return std::string(iface) + "@" + kVersion;
}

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
ValTypePtr result_of(ValTypePtr ok, ValTypePtr err) {
  ValType t{TypeKind::result};
  t.elem = std::move(ok);
  t.err = std::move(err);
  return make_type(std::move(t));
}

// The standard streams a guest can reach, by the representation of their handles.
enum Stream : std::uint64_t { kStdin = 1, kStdout = 2, kStderr = 3 };

Value ok_value(std::optional<Value> v = std::nullopt) {
  Value r;
  if (v)
    r.items.push_back(std::move(*v));
  return r;
}
// err(closed) of result<_, stream-error>.
Value closed() {
  Value e;
  e.u = 1; // the `closed` case
  Value r;
  r.u = 1;
  r.items.push_back(std::move(e));
  return r;
}

constexpr std::string_view kLogTarget = "tarn_lib::commands::extension_wasm";

// Guest output goes to the application log, never to the process's standard streams.
void write_out(std::uint64_t stream, const Value& bytes) {
  std::string text;
  text.reserve(bytes.items.size());
  for (auto& b : bytes.items)
    text.push_back(static_cast<char>(b.u));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  if (text.empty())
    return;
  log::info(kLogTarget, "{}{}", stream == kStderr ? "[wasm-stderr] " : "[wasm-stdout] ",
            utf8_lossy(text));
}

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

} // namespace

std::expected<void, WasmError> add_to_linker(Linker& linker) {
  auto u8 = prim(TypeKind::u8), u32 = prim(TypeKind::u32), u64t = prim(TypeKind::u64),
       str = prim(TypeKind::string);
  auto bytes = list_of(u8);

  Funcs random;
  random["get-random-bytes"] = {
      FuncType{{{"len", u64t}}, bytes},
      [](ComponentStore&, Args& a) -> Result { return random_bytes(a[0].u); }};
  random["get-random-u64"] = {FuncType{{}, u64t},
                              [](ComponentStore&, Args&) -> Result { return u64(random_u64()); }};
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
                   if (ns < 0)
                     ns = 0;
                   return make_record({u64(static_cast<std::uint64_t>(ns) / 1000000000),
                                       u64(static_cast<std::uint64_t>(ns) % 1000000000)});
                 }};
  wall["resolution"] = {FuncType{{}, datetime}, [](ComponentStore&, Args&) -> Result {
                          return make_record({u64(0), u64(1)});
                        }};

  // No arguments, no environment variables and no working directory for extensions.
  Funcs environment;
  environment["get-environment"] = {FuncType{{}, list_of(tuple_of({str, str}))},
                                    [](ComponentStore&, Args&) -> Result { return Value{}; }};
  environment["get-arguments"] = {FuncType{{}, list_of(str)},
                                  [](ComponentStore&, Args&) -> Result { return Value{}; }};
  environment["initial-cwd"] = {FuncType{{}, option_of(str)},
                                [](ComponentStore&, Args&) -> Result { return make_none(); }};

  ValType status{TypeKind::result};
  Funcs exit;
  exit["exit"] = {FuncType{{{"status", make_type(std::move(status))}}, nullptr},
                  [](ComponentStore&, Args& a) -> Result {
                    return std::unexpected(WasmError::text(
                        a[0].u == 0 ? "guest exited with success" : "guest exited with failure"));
                  }};

  std::pair<const char*, Funcs*> plain[] = {
      {"wasi:random/random", &random},        {"wasi:random/insecure", &insecure},
      {"wasi:random/insecure-seed", &seed},   {"wasi:clocks/wall-clock", &wall},
      {"wasi:cli/environment", &environment}, {"wasi:cli/exit", &exit}};
  for (auto& [iface, funcs] : plain)
    if (auto r = define(linker, iface, std::move(*funcs)); !r)
      return r;

  auto boolean = prim(TypeKind::bool_);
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
  poll["poll"] = {FuncType{{{"in", list_of(borrow("pollable"))}}, list_of(u32)},
                  [](ComponentStore&, Args& a) -> Result {
                    std::vector<Value> ready;
                    for (std::size_t i = 0; i < a[0].items.size(); ++i)
                      ready.push_back(make_u32(static_cast<std::uint32_t>(i)));
                    return make_list(std::move(ready));
                  }};
  if (auto r = define(linker, "wasi:io/poll", std::move(poll), {"pollable"}); !r)
    return r;

  // wasi:io/streams: standard input is empty; standard output and error go to the log.
  ValType se{TypeKind::variant};
  se.fields = {{"last-operation-failed", own("error")}, {"closed", nullptr}};
  auto stream_error = make_type(std::move(se));
  auto unit_result = result_of(nullptr, stream_error);
  auto u64_result = result_of(u64t, stream_error);
  auto bytes_result = result_of(bytes, stream_error);
  auto in_self = std::pair<std::string, ValTypePtr>{"self", borrow("input-stream")};
  auto out_self = std::pair<std::string, ValTypePtr>{"self", borrow("output-stream")};
  auto len = std::pair<std::string, ValTypePtr>{"len", u64t};
  auto answer_closed = [](ComponentStore&, Args&) -> Result { return closed(); };
  auto answer_ok = [](ComponentStore&, Args&) -> Result { return ok_value(); };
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
  streams["[method]output-stream.check-write"] = {
      FuncType{{out_self}, u64_result},
      [](ComponentStore&, Args&) -> Result { return ok_value(u64(65536)); }};
  streams["[method]output-stream.write"] = {FuncType{{out_self, {"contents", bytes}}, unit_result},
                                            write};
  streams["[method]output-stream.blocking-write-and-flush"] = {
      FuncType{{out_self, {"contents", bytes}}, unit_result}, write};
  streams["[method]output-stream.flush"] = {FuncType{{out_self}, unit_result}, answer_ok};
  streams["[method]output-stream.blocking-flush"] = {FuncType{{out_self}, unit_result}, answer_ok};
  streams["[method]output-stream.subscribe"] = {FuncType{{out_self}, own("pollable")}, pollable};
  streams["[method]output-stream.write-zeroes"] = {FuncType{{out_self, len}, unit_result},
                                                   answer_ok};
  streams["[method]output-stream.blocking-write-zeroes-and-flush"] = {
      FuncType{{out_self, len}, unit_result}, answer_ok};
  streams["[method]output-stream.splice"] = {
      FuncType{{out_self, {"src", borrow("input-stream")}, len}, u64_result}, answer_closed};
  streams["[method]output-stream.blocking-splice"] = {
      FuncType{{out_self, {"src", borrow("input-stream")}, len}, u64_result}, answer_closed};
  if (auto r =
          define(linker, "wasi:io/streams", std::move(streams), {"input-stream", "output-stream"});
      !r)
    return r;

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
  std::tuple<const char*, const char*, const char*> terminals[] = {
      {"wasi:cli/terminal-stdin", "get-terminal-stdin", "terminal-input"},
      {"wasi:cli/terminal-stdout", "get-terminal-stdout", "terminal-output"},
      {"wasi:cli/terminal-stderr", "get-terminal-stderr", "terminal-output"}};
  for (auto& [iface, fn, resource] : terminals) {
    Funcs f;
    f[fn] = {FuncType{{}, option_of(own(resource))},
             [](ComponentStore&, Args&) -> Result { return make_none(); }};
    if (auto r = define(linker, iface, std::move(f)); !r)
      return r;
  }

  Funcs monotonic;
  monotonic["now"] = {FuncType{{}, u64t}, [](ComponentStore&, Args&) -> Result {
                        return u64(static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count()));
                      }};
  monotonic["resolution"] = {FuncType{{}, u64t},
                             [](ComponentStore&, Args&) -> Result { return u64(1); }};
  monotonic["subscribe-instant"] = {FuncType{{{"when", u64t}}, own("pollable")}, pollable};
  monotonic["subscribe-duration"] = {FuncType{{{"when", u64t}}, own("pollable")}, pollable};
  if (auto r = define(linker, "wasi:clocks/monotonic-clock", std::move(monotonic)); !r)
    return r;

  // The file system has no preopened directory, so no descriptor ever exists: every descriptor
  // operation answers bad-descriptor.
  ValType ec{TypeKind::enum_};
  ec.names = {"access",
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
              "cross-device"};
  auto error_code = make_type(std::move(ec));
  ValType df{TypeKind::flags};
  df.names = {"read",
              "write",
              "file-integrity-sync",
              "data-integrity-sync",
              "requested-write-sync",
              "mutate-directory"};
  auto descriptor_flags = make_type(std::move(df));
  ValType dty{TypeKind::enum_};
  dty.names = {"unknown", "block-device",  "character-device", "directory",
               "fifo",    "symbolic-link", "regular-file",     "socket"};
  auto descriptor_type = make_type(std::move(dty));
  auto timestamp = option_of(datetime);
  ValType ds{TypeKind::record};
  ds.fields = {{"type", descriptor_type},
               {"link-count", u64t},
               {"size", u64t},
               {"data-access-timestamp", timestamp},
               {"data-modification-timestamp", timestamp},
               {"status-change-timestamp", timestamp}};
  auto descriptor_stat = make_type(std::move(ds));
  auto fd_self = std::pair<std::string, ValTypePtr>{"self", borrow("descriptor")};
  auto bad_descriptor = [](ComponentStore&, Args&) -> Result {
    Value code;
    code.u = 3; // bad-descriptor
    Value r;
    r.u = 1;
    r.items.push_back(std::move(code));
    return r;
  };
  Funcs fs;
  fs["[method]descriptor.write-via-stream"] = {
      FuncType{{fd_self, {"offset", u64t}}, result_of(own("output-stream"), error_code)},
      bad_descriptor};
  fs["[method]descriptor.append-via-stream"] = {
      FuncType{{fd_self}, result_of(own("output-stream"), error_code)}, bad_descriptor};
  fs["[method]descriptor.read-via-stream"] = {
      FuncType{{fd_self, {"offset", u64t}}, result_of(own("input-stream"), error_code)},
      bad_descriptor};
  fs["[method]descriptor.get-flags"] = {
      FuncType{{fd_self}, result_of(descriptor_flags, error_code)}, bad_descriptor};
  fs["[method]descriptor.get-type"] = {FuncType{{fd_self}, result_of(descriptor_type, error_code)},
                                       bad_descriptor};
  fs["[method]descriptor.stat"] = {FuncType{{fd_self}, result_of(descriptor_stat, error_code)},
                                   bad_descriptor};
  fs["filesystem-error-code"] = {FuncType{{{"err", borrow("error")}}, option_of(error_code)},
                                 [](ComponentStore&, Args&) -> Result { return make_none(); }};
  if (auto r = define(linker, "wasi:filesystem/types", std::move(fs),
                      {"descriptor", "directory-entry-stream"});
      !r)
    return r;
  Funcs preopens;
  preopens["get-directories"] = {FuncType{{}, list_of(tuple_of({own("descriptor"), str}))},
                                 [](ComponentStore&, Args&) -> Result { return make_list({}); }};
  return define(linker, "wasi:filesystem/preopens", std::move(preopens));
}

} // namespace tarn::wasm::wasi
