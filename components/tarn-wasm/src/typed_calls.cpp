// Typed calls and record conversions; values move out of the lifted tree without copies.
#include "tarn/wasm/typed_calls.hpp"

#include "tarn/wasm/wit.hpp"

namespace tarn::wasm {
namespace {

// Turns the structs of the typed API into Value trees for a guest call, and takes the trees or
// flat core values that come back apart again. Records are read by position: items[k] is the k-th
// field in the order the world declares, so each converter here must follow that order. An option
// has u == 0 for none, otherwise its payload is in items[0]. The call_provide functions build
// arguments with to_value, run ExtensionApi::call and hand the result to the matching reader.
// Readers that take Value&& move strings out, so the tree must not be read afterwards.
std::optional<std::string> opt_string(Value&& v) {
  if (v.u == 0)
    return std::nullopt;
  return std::move(v.items[0].s);
}

// Must test u before touching items, because only a present option is known to hold a payload.
std::optional<std::uint32_t> opt_u32(const Value& v) {
  if (v.u == 0)
    return std::nullopt;
  return static_cast<std::uint32_t>(v.items[0].u);
}

Position position_from(const Value& v) {
  return {static_cast<std::uint32_t>(v.items[0].u), static_cast<std::uint32_t>(v.items[1].u)};
}

// Linear search by name over the world's function order. A name that is not found gives
// kFunctionCount, one past the last index tried.
std::size_t index_of(std::string_view name) {
  for (std::size_t i = 0; i < ExtensionApi::kFunctionCount; ++i)
    if (ExtensionApi::function_name(i) == name)
      return i;
  return ExtensionApi::kFunctionCount;
}

// Indices fixed by the world's order.
const std::size_t kProvideCompletion = index_of("provide-completion");
// These constants are computed during static initialization, which parses the world on first use.
// The world sits in a function-local static, so the initialization order of source files does not
// matter.
const std::size_t kProvideHover = index_of("provide-hover");
const std::size_t kProvideDocumentSymbols = index_of("provide-document-symbols");
const std::size_t kProvideFormatting = index_of("provide-formatting");

} // namespace

// The order line, character has to agree with position_from, which reads the same two slots back.
Value to_value(const Position& p) {
  return make_record({make_u32(p.line), make_u32(p.character)});
}
Value to_value(const Range& r) {
  return make_record({to_value(r.start), to_value(r.end)});
}
// Field order is uri, language id, version. lower_text_document_flat passes the same three fields
// in the same order.
Value to_value(const TextDocument& d) {
  return make_record({make_string(d.uri), make_string(d.language_id), make_u32(d.version)});
}

Range range_from(Value&& v) {
  return {position_from(v.items[0]), position_from(v.items[1])};
}

// The range is slot 0 and the replacement text slot 1. Only the text is moved, as the range is
// four integers.
TextEdit text_edit_from(Value&& v) {
  return {range_from(std::move(v.items[0])), std::move(v.items[1].s)};
}

std::vector<TextEdit> text_edits_from(Value&& list) {
  std::vector<TextEdit> out;
  out.reserve(list.items.size());
  for (auto& e : list.items)
    out.push_back(text_edit_from(std::move(e)));
  return out;
}

// Each element has five slots: a string, an optional string, a number and two ranges. They fill
// SymbolInfo by position, so reordering that struct's members would change what goes where.
std::vector<SymbolInfo> symbol_infos_from(Value&& list) {
  std::vector<SymbolInfo> out;
  out.reserve(list.items.size());
  for (auto& e : list.items)
    out.push_back({std::move(e.items[0].s), opt_string(std::move(e.items[1])),
                   static_cast<std::uint32_t>(e.items[2].u), range_from(std::move(e.items[3])),
                   range_from(std::move(e.items[4]))});
  return out;
}

std::optional<Hover> hover_from(Value&& v) {
  if (v.u == 0)
    return std::nullopt;
  // From here on v is known to be present. Slot 0 of the record is the list of content strings,
  // slot 1 an optional range.
  Value& h = v.items[0];
  Hover out;
  out.contents.reserve(h.items[0].items.size());
  for (auto& s : h.items[0].items)
    out.contents.push_back(std::move(s.s));
  // The range is nested two levels down: items[1] is the option and its own items[0] the payload.
  // With none, out.range stays unset.
  if (h.items[1].u == 1)
    out.range = range_from(std::move(h.items[1].items[0]));
  return out;
}

std::optional<CompletionList> completion_list_from(Value&& v) {
  if (v.u == 0)
    return std::nullopt;
  Value& l = v.items[0];
  CompletionList out;
  out.items.reserve(l.items[0].items.size());
  // The seven slots of an item fill the list entry by position: a string, an optional number, then
  // five optional strings.
  for (auto& it : l.items[0].items)
    out.items.push_back({std::move(it.items[0].s), opt_u32(it.items[1]),
                         opt_string(std::move(it.items[2])), opt_string(std::move(it.items[3])),
                         opt_string(std::move(it.items[4])), opt_string(std::move(it.items[5])),
                         opt_string(std::move(it.items[6]))});
  out.is_incomplete = l.items[1].u != 0;
  return out;
}

// Produces five core values: a pair for the uri, a pair for the language id, then the version. The
// first string that fails to lower ends the work, and the values gathered so far are dropped.
std::expected<std::vector<CoreVal>, WasmError> lower_text_document_flat(CallContext& cx,
                                                                        const TextDocument& doc) {
  std::vector<CoreVal> out;
  for (auto* text : {&doc.uri, &doc.language_id}) {
    auto s = lower_string(cx, *text);
    if (!s)
      return std::unexpected(s.error());
    out.push_back(static_cast<std::int32_t>(s->first));
    out.push_back(static_cast<std::int32_t>(s->second));
  }
  // A core i32 carries no sign of its own, so the cast only keeps the 32 bits: version 4294967295
  // travels as -1.
  out.push_back(static_cast<std::int32_t>(doc.version));
  return out;
}

std::vector<CoreVal> lower_range_flat(const Range& r) {
  return {static_cast<std::int32_t>(r.start.line), static_cast<std::int32_t>(r.start.character),
          static_cast<std::int32_t>(r.end.line), static_cast<std::int32_t>(r.end.character)};
}

// Appends line and character to the five document values, seven in all. An error from the document
// passes through unchanged.
std::expected<std::vector<CoreVal>, WasmError>
lower_document_position_args(CallContext& cx, const TextDocument& doc, const Position& pos) {
  auto out = lower_text_document_flat(cx, doc);
  if (out) {
    out->push_back(static_cast<std::int32_t>(pos.line));
    out->push_back(static_cast<std::int32_t>(pos.character));
  }
  return out;
}

namespace {

// The name must be declared in common-types, as the lookup result is used directly. The reference
// stays valid because the world is a static that is never modified.
const ValTypePtr& world_type(std::string_view name) {
  return extension_world().interfaces.at("common-types").types.find(name)->second;
}

// Reads count elements laid end to end, stopping at the first that fails. The stride is t.size,
// which make_type has already rounded up to the alignment: with size 12 and ptr 100 the elements
// are read at 100, 112 and 124.
std::expected<std::vector<Value>, WasmError> load_elements(CallContext& cx, const ValType& t,
                                                           std::uint32_t ptr, std::uint32_t count) {
  std::vector<Value> out;
  out.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    auto v = load(cx, t, ptr + k * t.size);
    if (!v)
      return std::unexpected(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return out;
}

} // namespace

std::expected<std::vector<Value>, WasmError>
load_diagnostic_list(CallContext& cx, std::uint32_t ptr, std::uint32_t count) {
  return load_elements(cx, *world_type("diagnostic"), ptr, count);
}

std::expected<std::vector<Value>, WasmError>
load_quick_pick_item_list(CallContext& cx, std::uint32_t ptr, std::uint32_t count) {
  return load_elements(cx, *world_type("quick-pick-item"), ptr, count);
}

std::expected<std::vector<Value>, WasmError>
load_scm_resource_group_list(CallContext& cx, std::uint32_t ptr, std::uint32_t count) {
  // The element type is a tuple of a string and a list of scm-resource, built on the first call
  // and kept. Both members are 8 bytes with alignment 4, so the list is at offset 8 and the stride
  // is 16.
  static const ValTypePtr group = [] {
    ValType resources{TypeKind::list};
    resources.elem = world_type("scm-resource");
    ValType pair{TypeKind::tuple};
    pair.fields.emplace_back("", prim(TypeKind::string));
    pair.fields.emplace_back("", make_type(std::move(resources)));
    return make_type(std::move(pair));
  }();
  return load_elements(cx, *group, ptr, count);
}

std::expected<std::vector<Value>, WasmError>
load_source_breakpoint_list(CallContext& cx, std::uint32_t ptr, std::uint32_t count) {
  return load_elements(cx, *world_type("source-breakpoint"), ptr, count);
}

namespace extension_api {

// The outer error is a failed call. The inner optional is dereferenced without a test, which
// relies on the world declaring a result for this function; instantiate has compared the guest's
// export with that declaration.
std::expected<std::optional<Hover>, WasmError> call_provide_hover(ComponentStore& store,
                                                                  const ExtensionApi& api,
                                                                  const TextDocument& doc,
                                                                  const Position& pos) {
  auto r = api.call(store, kProvideHover, {to_value(doc), to_value(pos)});
  if (!r)
    return std::unexpected(std::move(r).error());
  return hover_from(std::move(**r));
}

std::expected<std::optional<CompletionList>, WasmError>
call_provide_completion(ComponentStore& store, const ExtensionApi& api, const TextDocument& doc,
                        const Position& pos) {
  auto r = api.call(store, kProvideCompletion, {to_value(doc), to_value(pos)});
  if (!r)
    return std::unexpected(std::move(r).error());
  return completion_list_from(std::move(**r));
}

std::expected<std::vector<TextEdit>, WasmError>
call_provide_formatting(ComponentStore& store, const ExtensionApi& api, const TextDocument& doc,
                        std::uint32_t tab_size, bool insert_spaces) {
  // Arguments are matched by position, so document, tab size and insert-spaces must stay in the
  // order of the world's parameters.
  auto r = api.call(store, kProvideFormatting,
                    {to_value(doc), make_u32(tab_size), make_bool(insert_spaces)});
  if (!r)
    return std::unexpected(std::move(r).error());
  return text_edits_from(std::move(**r));
}

std::expected<std::vector<SymbolInfo>, WasmError>
call_provide_document_symbols(ComponentStore& store, const ExtensionApi& api,
                              const TextDocument& doc) {
  auto r = api.call(store, kProvideDocumentSymbols, {to_value(doc)});
  if (!r)
    return std::unexpected(std::move(r).error());
  return symbol_infos_from(std::move(**r));
}

} // namespace extension_api
} // namespace tarn::wasm
