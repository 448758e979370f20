#include "wasi/wasi.hpp"

#include <sys/random.h>

#include <chrono>
#include <random>
#include <string>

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

  std::pair<const char*, Funcs*> all[] = {
      {"wasi:random/random", &random},        {"wasi:random/insecure", &insecure},
      {"wasi:random/insecure-seed", &seed},   {"wasi:clocks/wall-clock", &wall},
      {"wasi:cli/environment", &environment}, {"wasi:cli/exit", &exit}};
  for (auto& [iface, funcs] : all)
    if (auto r = linker.define_instance(name(iface), std::move(*funcs)); !r)
      return r;
  return {};
}

} // namespace tarn::wasm::wasi
