// A core WebAssembly store on V8: one isolate with its context and watchdog. Modules, instances,
// functions and memories live in the isolate and are named here by handles. Every entry into guest
// code is bounded by the watchdog; time spent in host functions does not count.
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

class CoreStore {
public:
  // Time limits of guest entries: the default, and that of instantiation and activation.
  static std::chrono::milliseconds call_limit();
  static std::chrono::milliseconds long_call_limit();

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
  // object is an instance's exports or one made by make_object. Start functions run here.
  std::expected<Handle, WasmError>
  instantiate(Handle module, const std::vector<std::pair<std::string, Handle>>& imports,
              std::chrono::milliseconds limit);
  // A plain object holding the named values (a core instance made of exports).
  std::expected<Handle, WasmError>
  make_object(const std::vector<std::pair<std::string, Handle>>& fields);
  std::expected<Handle, WasmError> get(Handle object, std::string_view name);
  Handle host_function(HostFunc fn);

  bool is_function(Handle h);
  bool is_memory(Handle h);

  std::expected<std::vector<CoreVal>, WasmError>
  call(Handle function, std::span<const CoreVal> args, std::chrono::milliseconds limit);
  // The current bytes of a memory; valid until the next guest entry.
  std::span<std::uint8_t> memory(Handle mem);

  struct Impl; // V8 state, private to the implementation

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
