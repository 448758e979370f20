// The host imports of tarn:extension/host-api@0.1.0: one registration per function of the
// world's WIT, in declaration order, each with its type (checked against a component's import at
// instantiation) and its host code acting on the calling extension's WasmHostState.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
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

// Host code of the groups kept in files of their own, added to the table by function name (an
// entry a group adds replaces an earlier one of the same name).
using HostCodeTable = std::map<std::string_view, const HostCode*>;
void add_source_control_host_code(HostCodeTable& table);
void add_identity_host_code(HostCodeTable& table);
void add_storage_host_code(HostCodeTable& table);
void add_notebook_host_code(HostCodeTable& table);
void add_test_host_code(HostCodeTable& table);
void add_watcher_telemetry_host_code(HostCodeTable& table);
void add_message_host_code(HostCodeTable& table);
void add_editor_host_code(HostCodeTable& table);
void add_diagnostic_host_code(HostCodeTable& table);
void add_file_event_state_host_code(HostCodeTable& table);

// Thrown by host code for a fault of the host itself; the call ends with a trap of that text.
struct HostTrap {
  std::string message;
};
// Thrown by host code when the guest's data reaches a limit of the host; the call ends with
// `error`, as the same limit reached while lifting would end it.
struct HostLimit {
  wasm::WasmError error;
};

// Host code of one group of functions, by name; each host_<group>.cpp defines its table. An entry
// here takes the place of the runtime's own code or stub for that name.
using HostCodeList = std::vector<std::pair<std::string_view, const HostCode*>>;
const HostCodeList& window_host_code();
const HostCodeList& progress_scm_host_code();
const HostCodeList& tasks_debug_host_code();
const HostCodeList& env_host_code();
const HostCodeList& commands_host_code();
const HostCodeList& editor_host_code();
const HostCodeList& decorations_host_code();
const HostCodeList& languages_host_code();

// Host code of the file, document and file-search imports (host_files.cpp); null for other
// names.
const HostCode* file_host_code(std::string_view name);

// The tables ("runtime" or a group's name) that have host code for `name`; more than one means two
// implementations compete for the name.
std::vector<std::string_view> host_code_owners(std::string_view name);
// The host code of `name` (the first table that has it), null when only a stub answers.
const HostCode* host_code_of(std::string_view name);

// The registrations in WIT order.
const std::vector<HostImport>& host_imports();

// Defines the empty common-types instance and host-api with every function. The linker refuses a
// second definition of any name.
std::expected<void, wasm::WasmError> add_to_linker(wasm::Linker& linker);

// The value a stub answers for `type`: err "not implemented: <name>" for a result, otherwise the
// type's empty value (zero, false, none, empty text or list, a record of empty fields).
wasm::Value placeholder(std::string_view name, const wasm::ValType* type);

} // namespace tarn::app::wit
