// Components on the core store: the linker the host fills, the instantiation of a component's
// definitions (core modules compiled from sub-spans, core instances linked through import objects,
// nested components), and calls of lifted functions with the canonical ABI.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarn/wasm/canonical_abi.hpp"
#include "tarn/wasm/component_binary.hpp"
#include "tarn/wasm/core_store.hpp"
#include "tarn/wasm/types.hpp"

namespace tarn::wasm {

// What the embedder keeps in a store (an extension's host state); destroyed with the store.
struct StoreData {
  virtual ~StoreData() = default;
};

// One slot of a component instance's handle table: a resource value the guest holds.
struct HandleEntry {
  std::string resource;  // the resource type's name
  std::uint64_t rep = 0; // the host's representation
  bool own = true;       // an own handle, or a borrow lent for one call
};

// Live resource handles one extension may hold; one more traps.
inline constexpr std::size_t kMaxHandles = 1000000;

// A store of one extension: the core store, the trapped mark, the may-leave flag of its instance,
// its handle table and the embedder's data that host functions act on.
struct ComponentStore {
  std::unique_ptr<CoreStore> core;
  bool trapped = false;
  bool may_leave = true; // cleared while the host lowers a result through the guest's realloc
  std::vector<std::optional<HandleEntry>> handles{std::nullopt}; // index 0 is never used
  std::vector<std::uint32_t> free_handles;
  std::uint32_t borrows_in_call = 0; // borrow handles lent to the guest in the current call
  std::unique_ptr<StoreData> data;

  // The index of a new entry; past kMaxHandles live entries the trap "resource table limit of
  // 1000000 handles exceeded".
  std::expected<std::uint32_t, WasmError> add_handle(HandleEntry e);
  // The entry at `index` for a value of `resource`: "unknown handle index N" or
  // "handle index N used with the wrong type".
  std::expected<HandleEntry*, WasmError> handle(std::uint32_t index, std::string_view resource);
  void remove_handle(std::uint32_t index);
  static std::expected<std::unique_ptr<ComponentStore>, WasmError> create();
};

struct HostFunction {
  FuncType type;
  // Gets the lifted arguments; gives the result value (ignored when the type has none).
  std::function<std::expected<Value, WasmError>(ComponentStore&, std::vector<Value>&)> body;
};

// Host definitions by instance name ("ns:pkg/iface@x.y.z") and function name. A name is defined
// once: a second definition of an instance or of a function in one instance is refused.
// A resource type a host instance defines; `drop` ends the host's value when the guest drops the
// last own handle (may be empty).
struct HostResource {
  std::function<void(ComponentStore&, std::uint64_t rep)> drop;
};

struct HostInstance {
  std::map<std::string, HostFunction, std::less<>> funcs;
  std::map<std::string, HostResource, std::less<>> resources;
};

class Linker {
public:
  std::expected<void, WasmError> define_resource(std::string_view instance, std::string name,
                                                 HostResource resource);
  std::expected<void, WasmError>
  define_instance(std::string name, std::map<std::string, HostFunction, std::less<>> funcs = {});
  std::expected<void, WasmError> define_function(std::string_view instance, std::string name,
                                                 HostFunction fn);
  // The instance satisfying `name`: an exact match, else one whose version is semver-compatible
  // (same major, and same minor while the major is 0).
  const HostInstance* find(std::string_view name) const;

private:
  std::map<std::string, HostInstance, std::less<>> instances_;
};

// The same interface at a semver-compatible version ("a:b/c@0.1.3" for "a:b/c@0.1.0").
bool semver_compatible(std::string_view wanted, std::string_view offered);

struct TypeEntry;
struct Item;
using ItemPtr = std::shared_ptr<Item>;

// A lifted function of an instantiated component.
struct LiftedFunc {
  FuncType type;
  Handle core{};
  std::optional<Handle> memory, realloc, post_return;
  StringEncoding encoding = StringEncoding::utf8;
};

// What a name of an instance or component refers to after resolution.
struct ExportInfo {
  enum class Kind : std::uint8_t { func, type, instance, component, core_module, other } kind;
  std::shared_ptr<const LiftedFunc> func;
  // An exported instance's exports, shared by every export of the same instance; instances inside
  // it are described by their kind only (null exports).
  std::shared_ptr<const std::map<std::string, ExportInfo, std::less<>>> exports;
};

// Core modules of one component (with those nested in it) and instantiations of core modules in
// one resolution: each takes engine memory and address space of its own, far beyond its bytes.
inline constexpr std::size_t kMaxCoreModules = 1000;
inline constexpr std::size_t kMaxCoreInstances = 1000;

// The core modules of a component compiled at load, by the address of their bytes.
using ModuleTable = std::map<const std::uint8_t*, CompiledModulePtr>;

class ComponentInstance {
public:
  // Resolves the component against the linker without running anything (dry) or instantiates it
  // in the store. Errors of imports come first, with the linker's message. Core modules found in
  // `modules` are instantiated without compiling them again.
  static std::expected<ComponentInstance, WasmError> resolve(const binary::Component& c,
                                                             const Linker& linker,
                                                             ComponentStore* store,
                                                             const ModuleTable* modules = nullptr);

  const std::map<std::string, ExportInfo, std::less<>>& exports() const { return exports_; }

private:
  std::map<std::string, ExportInfo, std::less<>> exports_;
};

// A typed call of a lifted function: entry check, lowering, the call, reading the result,
// post-return, all within one bound of `limits`. A guest trap or failed host function marks the
// store.
std::expected<std::optional<Value>, WasmError> call_lifted(ComponentStore& store,
                                                           const LiftedFunc& f,
                                                           const std::vector<Value>& args,
                                                           CallLimits limits);

} // namespace tarn::wasm
