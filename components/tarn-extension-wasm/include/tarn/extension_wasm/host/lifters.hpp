// Readers of the world's record lists in guest memory, for host code and typed calls: one per
// list type, each reading elements at their canonical layout. Before any element is read the
// list's range must lie in memory ("list pointer/length out of bounds of memory"), its size is
// charged to the call's copy budget, and its address must be 4-aligned ("list pointer is not
// aligned"). Each answers the records in guest order (fields in world order) or the first error.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "tarn/wasm/canonical_abi.hpp"

namespace tarn::extension_wasm {

using ListResult = std::expected<std::vector<wasm::Value>, wasm::WasmError>;

ListResult load_diagnostic_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count);
ListResult load_file_filter_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count);
ListResult load_bracket_pair_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count);
ListResult load_on_enter_rule_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count);
ListResult load_quick_pick_item_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count);
ListResult load_text_document_edit_list(wasm::CallContext& cx, std::uint32_t ptr,
                                        std::uint32_t count);
ListResult load_source_breakpoint_list(wasm::CallContext& cx, std::uint32_t ptr,
                                       std::uint32_t count);
ListResult load_decoration_options_list(wasm::CallContext& cx, std::uint32_t ptr,
                                        std::uint32_t count);
ListResult load_message_item_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count);
ListResult load_workspace_edit_entry_list(wasm::CallContext& cx, std::uint32_t ptr,
                                          std::uint32_t count);
ListResult load_range_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count);
ListResult load_test_item_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count);
// Elements are (group id, list of scm-resource) pairs.
ListResult load_scm_resource_group_list(wasm::CallContext& cx, std::uint32_t ptr,
                                        std::uint32_t count);
ListResult load_string_pair_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count);

} // namespace tarn::extension_wasm
