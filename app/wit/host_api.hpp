// The host imports of tarn:extension/host-api@0.1.0: one registration per function of the
// world's WIT, in declaration order, each with its type (checked against a component's import at
// instantiation) and its host code acting on the calling extension's WasmHostState.
#pragma once

#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "tarn/wasm/canonical_abi.hpp"
#include "tarn/wasm/component.hpp"
#include "wit/host_state.hpp"

namespace tarn::app::wit {

inline constexpr std::string_view kHostApiInstance = "tarn:extension/host-api@0.1.0";
inline constexpr std::size_t kHostFunctionCount = 161;

// Host code: takes the lifted arguments, answers a value of the function's result type. Errors
// the guest should see are values of that type; the code never traps.
using HostCode = std::function<wasm::Value(WasmHostState&, std::vector<wasm::Value>&)>;

struct HostImport {
  std::string_view name;
  const wasm::FuncType* type;
  const HostCode* code; // shared by functions with one host implementation
  bool stub;            // answers a placeholder until its host code exists
};

// Host code of the file, document, file-search and execute-command imports (host_files.cpp);
// null for other names.
const HostCode* file_host_code(std::string_view name);

// The registrations in WIT order.
const std::vector<HostImport>& host_imports();

// Defines the empty common-types instance and host-api with every function. The linker refuses a
// second definition of any name.
std::expected<void, wasm::WasmError> add_to_linker(wasm::Linker& linker);

// The value a stub answers for `type`: err "not implemented: <name>" for a result, otherwise the
// type's empty value (zero, false, none, empty text or list, a record of empty fields).
wasm::Value placeholder(std::string_view name, const wasm::ValType* type);

} // namespace tarn::app::wit
