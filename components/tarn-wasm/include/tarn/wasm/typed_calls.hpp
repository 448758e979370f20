// Host structures of the shared records the runtime's commands use, the named lowerings of the
// document arguments, and the typed calls shared by the commands for all and for one extension.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tarn/wasm/extension_api.hpp"

namespace tarn::wasm {

struct Position {
  std::uint32_t line = 0, character = 0;
};
struct Range {
  Position start, end;
};
struct TextDocument {
  std::string uri, language_id;
  std::uint32_t version = 0;
};
struct TextEdit {
  Range range;
  std::string new_text;
};
struct Hover {
  std::vector<std::string> contents;
  std::optional<Range> range;
};
struct CompletionItem {
  std::string label;
  std::optional<std::uint32_t> kind;
  std::optional<std::string> detail, documentation, insert_text, sort_text, filter_text;
};
struct CompletionList {
  std::vector<CompletionItem> items;
  bool is_incomplete = false;
};
struct SymbolInfo {
  std::string name;
  std::optional<std::string> detail;
  std::uint32_t kind = 0;
  Range range, selection_range;
};

// Host values of the argument records, in the world's field order.
Value to_value(const Position& p);
Value to_value(const Range& r);
Value to_value(const TextDocument& d);

Range range_from(Value&& v);
TextEdit text_edit_from(Value&& v);
std::vector<TextEdit> text_edits_from(Value&& list);
std::vector<SymbolInfo> symbol_infos_from(Value&& list);
std::optional<Hover> hover_from(Value&& v);
std::optional<CompletionList> completion_list_from(Value&& v);

// The flat lowerings of the document arguments: texts are copied into guest memory through the
// guest's realloc; the flat values are the call's argument slots.
std::expected<std::vector<CoreVal>, WasmError> lower_text_document_flat(CallContext& cx,
                                                                        const TextDocument& doc);
std::vector<CoreVal> lower_range_flat(const Range& r);
std::expected<std::vector<CoreVal>, WasmError>
lower_document_position_args(CallContext& cx, const TextDocument& doc, const Position& pos);

// Readers of lists in guest memory for host functions and typed calls. The caller has checked the
// list's alignment, bounds and copy budget; nested strings, options and lists are checked here.
// Each gives the records (world field order) in guest order, or the first error.
std::expected<std::vector<Value>, WasmError>
load_diagnostic_list(CallContext& cx, std::uint32_t ptr, std::uint32_t count);
std::expected<std::vector<Value>, WasmError>
load_quick_pick_item_list(CallContext& cx, std::uint32_t ptr, std::uint32_t count);
// Elements are (group name, list of scm-resource) pairs.
std::expected<std::vector<Value>, WasmError>
load_scm_resource_group_list(CallContext& cx, std::uint32_t ptr, std::uint32_t count);
std::expected<std::vector<Value>, WasmError>
load_source_breakpoint_list(CallContext& cx, std::uint32_t ptr, std::uint32_t count);

namespace extension_api {

std::expected<std::optional<Hover>, WasmError> call_provide_hover(ComponentStore& store,
                                                                  const ExtensionApi& api,
                                                                  const TextDocument& doc,
                                                                  const Position& pos);
std::expected<std::optional<CompletionList>, WasmError>
call_provide_completion(ComponentStore& store, const ExtensionApi& api, const TextDocument& doc,
                        const Position& pos);
std::expected<std::vector<TextEdit>, WasmError>
call_provide_formatting(ComponentStore& store, const ExtensionApi& api, const TextDocument& doc,
                        std::uint32_t tab_size, bool insert_spaces);
std::expected<std::vector<SymbolInfo>, WasmError>
call_provide_document_symbols(ComponentStore& store, const ExtensionApi& api,
                              const TextDocument& doc);

} // namespace extension_api
} // namespace tarn::wasm
