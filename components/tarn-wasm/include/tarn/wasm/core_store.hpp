// A core WebAssembly store on V8: one isolate with its context and watchdog. Modules, instances,
// functions and memories live in the isolate and are named here by handles. Every entry into guest
// code, at any depth, counts against the bound of the call it serves: guest time against its guest
// limit (host-function time excluded), guest and host time together against its wall limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarn/wasm/error.hpp"

namespace tarn::wasm {

enum class CoreType : std::uint8_t { i32, i64, f32, f64 };
using CoreVal = std::variant<std::int32_t, std::int64_t, float, double>;

struct HostFunc {
  std::vector<CoreType> params;
  std::vector<CoreType> results;
  // Runs nested on the caller's thread; an error ends the guest's call with that error.
  std::function<std::expected<std::vector<CoreVal>, WasmError>(std::span<const CoreVal>)> body;
};

// Index of a value held by the store (module, instance, exports object, function, memory).
enum class Handle : std::uint32_t {};

// A core module compiled, and so validated whole, outside any store; every store instantiates it
// without compiling it again.
struct CompiledModule;
using CompiledModulePtr = std::shared_ptr<const CompiledModule>;

// The bound of one export call (or one instantiation): at most `guest` of guest execution, and
// at most `wall` from its start, host functions included.
struct CallLimits {
  std::chrono::milliseconds guest;
  std::chrono::milliseconds wall;
};

class CoreStore {
public:
  // Guest limits of an export call, and of instantiation and activation
  // (TARN_WASM_CALL_LIMIT_MS replaces both); their wall limits (TARN_WASM_WALL_LIMIT_MS).
  static std::chrono::milliseconds call_limit();
  static std::chrono::milliseconds long_call_limit();
  static std::chrono::milliseconds wall_limit();
  static std::chrono::milliseconds long_wall_limit();
  static CallLimits export_limits() { return {call_limit(), wall_limit()}; }
  static CallLimits long_limits() { return {long_call_limit(), long_wall_limit()}; }
  // The limits of this store's export calls (or, `long_call`, of its instantiation and
  // activation), as the environment gave them when the store was made.
  CallLimits limits(bool long_call = false) const;

  static std::expected<std::unique_ptr<CoreStore>, WasmError> create();
  ~CoreStore();
  CoreStore(const CoreStore&) = delete;
  CoreStore& operator=(const CoreStore&) = delete;

  std::expected<Handle, WasmError> compile(std::span<const std::uint8_t> bytes);
  // Compiles modules in order, validating each whole; the first failure is the engine's error.
  // Any store can instantiate the result. compile_apart compiles in an engine instance of its own
  // for callers without a store (it costs that instance's start).
  std::expected<std::vector<CompiledModulePtr>, WasmError>
  compile_modules(std::span<const std::span<const std::uint8_t>> modules);
  static std::expected<std::vector<CompiledModulePtr>, WasmError>
  compile_apart(std::span<const std::span<const std::uint8_t>> modules);
  // This store's module object of a compiled module.
  std::expected<Handle, WasmError> adopt(const CompiledModule& module);
  // Instantiates a module with its imports given as (module name, object handle) pairs; each
  // object is an instance's exports or one made by make_object. Start functions run here, within
  // the open bound or else one of `limits`.
  std::expected<Handle, WasmError>
  instantiate(Handle module, const std::vector<std::pair<std::string, Handle>>& imports,
              CallLimits limits);
  // A plain object holding the named values (a core instance made of exports).
  std::expected<Handle, WasmError>
  make_object(const std::vector<std::pair<std::string, Handle>>& fields);
  std::expected<Handle, WasmError> get(Handle object, std::string_view name);
  Handle host_function(HostFunc fn);

  bool is_function(Handle h);
  bool is_memory(Handle h);

  // Runs guest code within the open bound, or else within a bound of `limits` for this entry
  // alone. A spent bound refuses the entry before any guest code runs. Either way the failure is
  // the trap "execution time limit exceeded".
  std::expected<std::vector<CoreVal>, WasmError>
  call(Handle function, std::span<const CoreVal> args, CallLimits limits);
  // The current bytes of a memory; valid until the next guest entry.
  std::span<std::uint8_t> memory(Handle mem);

  struct Impl; // V8 state, private to the implementation

  // One bound over every guest entry made while it lives: the calls of one export call (its
  // reallocs, the call, post-return, and whatever host functions enter on the way) or the start
  // functions of one instantiation. A bound opened inside another one does nothing.
  class Bound {
  public:
    Bound(CoreStore& store, CallLimits limits);
    ~Bound();
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

  private:
    Impl& impl_;
    bool own_;
  };

  // Keeps the store entered on this thread (isolate locked, context entered) while it lives, so
  // that the calls and memory reads of one typed call enter V8 once. Nested sessions do nothing.
  class Session {
  public:
    explicit Session(CoreStore& store);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

  private:
    friend class CoreStore;
    Impl& impl_;
    bool active_ = false;
    alignas(std::max_align_t) unsigned char state_[128];
  };

private:
  explicit CoreStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace tarn::wasm
