// The export table of an extension: the 106 functions of tarn:extension/extension-api@0.1.0,
// found by name, type-checked against the world and reached by index afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tarn/wasm/component.hpp"

namespace tarn::wasm {

inline constexpr std::string_view kExtensionApiInstance = "tarn:extension/extension-api@0.1.0";
inline constexpr std::string_view kCommonTypesInstance = "tarn:extension/common-types@0.1.0";
inline constexpr std::uint64_t kMaxComponentBytes = 268435456;

// A component file read into memory and decoded, its core modules compiled (views into `bytes`).
struct CompiledComponent {
  std::vector<std::uint8_t> bytes;
  binary::Component component;
  ModuleTable modules;
};

// Reads, decodes and validates a component file: "failed to load wasm component <path>:
// <reason>". At most kMaxComponentBytes + 1 bytes are read, whatever the path names (a FIFO, a
// device); a FIFO gives what its writers write until they close it. The core modules are compiled
// in `store` when given (an extension load passes the store it will run in), else apart; any
// store can instantiate the result.
std::expected<std::shared_ptr<const CompiledComponent>, WasmError>
load_component_file(const std::filesystem::path& path, ComponentStore* store = nullptr);
std::expected<std::shared_ptr<const CompiledComponent>, WasmError>
load_component_bytes(std::vector<std::uint8_t> bytes, std::string_view path,
                     ComponentStore* store = nullptr);

// A linker holding what the host defines for extensions: the empty common-types instance.
Linker extension_linker();

class ExtensionApi {
public:
  static constexpr std::size_t kFunctionCount = 106;

  // Links, finds the exported instance and its 106 functions, instantiates in `store`, and
  // type-checks every function. Only the first problem is reported.
  static std::expected<ExtensionApi, WasmError>
  instantiate(ComponentStore& store, const CompiledComponent& component, const Linker& linker);

  // The function named `name` inside the exported instance.
  static std::expected<const ExportInfo*, WasmError> lookup_export(const ExportInfo& instance,
                                                                   std::string_view name);

  // The world's name of function `index`, and its type.
  static std::string_view function_name(std::size_t index);
  static const FuncType& function_type(std::size_t index);

  // The lifted function at `index` (its core function, memory and options).
  const LiftedFunc& function(std::size_t index) const { return *funcs_.at(index); }

  // A typed call of function `index` (argument values in parameter order).
  std::expected<std::optional<Value>, WasmError> call(ComponentStore& store, std::size_t index,
                                                      const std::vector<Value>& args) const;

private:
  std::vector<std::shared_ptr<const LiftedFunc>> funcs_;
};

} // namespace tarn::wasm
