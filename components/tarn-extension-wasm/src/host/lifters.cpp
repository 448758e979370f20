/*
 * Turns a pointer and a count from the extension into a vector of host values, one loader for each
 * element type. A loader takes its element type by name from the common-types interface of the
 * extension world, or builds a tuple type here when the elements are string pairs or resource
 * groups. All of them end in lift, which calls wasm::lift_list and passes its error on unchanged.
 */
#include "tarn/extension_wasm/host/lifters.hpp"

#include <string>

#include "tarn/wasm/wit.hpp"

namespace tarn::extension_wasm {
namespace {

// The name has to be a type of common-types; at() throws for one that is not.
const wasm::ValType& world_type(const std::string& name) {
  return *wasm::extension_world().interfaces.at("common-types").types.at(name);
}

// Tuple members are told apart by position alone, so the field names stay empty and the order of
// the members is the order in which they are read.
wasm::ValTypePtr tuple_of(std::vector<wasm::ValTypePtr> members) {
  wasm::ValType t{wasm::TypeKind::tuple};
  for (auto& m : members)
    t.fields.emplace_back("", std::move(m));
  return wasm::make_type(std::move(t));
}

wasm::ValTypePtr list_of(wasm::ValTypePtr elem) {
  wasm::ValType t{wasm::TypeKind::list};
  t.elem = std::move(elem);
  return wasm::make_type(std::move(t));
}

// On success only the items of the lifted list value are handed on. The explicit move is needed,
// since returning a member of v would otherwise copy the whole vector.
ListResult lift(wasm::CallContext& cx, const wasm::ValType& elem, std::uint32_t ptr,
                std::uint32_t count) {
  auto v = wasm::lift_list(cx, elem, ptr, count);
  if (!v)
    return std::unexpected(std::move(v).error());
  return std::move(v->items);
}

ListResult named(wasm::CallContext& cx, const char* type, std::uint32_t ptr, std::uint32_t count) {
  return lift(cx, world_type(type), ptr, count);
}

} // namespace

// The loaders from here to load_test_item_list differ only in the type name. A misspelled name
// still compiles and fails only when its loader is called.
ListResult load_diagnostic_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count) {
  return named(cx, "diagnostic", ptr, count);
}
ListResult load_file_filter_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count) {
  return named(cx, "file-filter", ptr, count);
}
ListResult load_bracket_pair_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count) {
  return named(cx, "bracket-pair", ptr, count);
}
ListResult load_on_enter_rule_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count) {
  return named(cx, "on-enter-rule", ptr, count);
}
ListResult load_quick_pick_item_list(wasm::CallContext& cx, std::uint32_t ptr,
                                     std::uint32_t count) {
  return named(cx, "quick-pick-item", ptr, count);
}
ListResult load_text_document_edit_list(wasm::CallContext& cx, std::uint32_t ptr,
                                        std::uint32_t count) {
  return named(cx, "text-document-edit", ptr, count);
}
ListResult load_source_breakpoint_list(wasm::CallContext& cx, std::uint32_t ptr,
                                       std::uint32_t count) {
  return named(cx, "source-breakpoint", ptr, count);
}
ListResult load_decoration_options_list(wasm::CallContext& cx, std::uint32_t ptr,
                                        std::uint32_t count) {
  return named(cx, "decoration-options", ptr, count);
}
ListResult load_message_item_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count) {
  return named(cx, "message-item", ptr, count);
}
ListResult load_workspace_edit_entry_list(wasm::CallContext& cx, std::uint32_t ptr,
                                          std::uint32_t count) {
  return named(cx, "workspace-edit-entry", ptr, count);
}
ListResult load_range_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count) {
  return named(cx, "range", ptr, count);
}
ListResult load_test_item_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count) {
  return named(cx, "test-item", ptr, count);
}
// Each element is a tuple of a string and a list of scm-resource values, a shape built here
// because it is not looked up as a named type.
ListResult load_scm_resource_group_list(wasm::CallContext& cx, std::uint32_t ptr,
                                        std::uint32_t count) {
  // Static, so the type is built on the first call and shared by later ones.
  static const auto elem = tuple_of(
      {wasm::prim(wasm::TypeKind::string),
       list_of(wasm::extension_world().interfaces.at("common-types").types.at("scm-resource"))});
  return lift(cx, *elem, ptr, count);
}
// Each element is a tuple of two strings; the element type is likewise built once.
ListResult load_string_pair_list(wasm::CallContext& cx, std::uint32_t ptr, std::uint32_t count) {
  static const auto elem =
      tuple_of({wasm::prim(wasm::TypeKind::string), wasm::prim(wasm::TypeKind::string)});
  return lift(cx, *elem, ptr, count);
}

} // namespace tarn::extension_wasm
