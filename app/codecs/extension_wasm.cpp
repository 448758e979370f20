// The WebAssembly extension commands' argument groups and the JSON of the world's records.
#include "codecs/extension_wasm.hpp"

#include "codecs/reply.hpp"
#include "tarn/json/convert.hpp"

namespace tarn::app {
namespace {

using wasm::Value;

void write_position(json::Writer& w, const Value& p) {
  w.begin_object()
      .key("character")
      .unsigned_int(p.items[1].u)
      .key("line")
      .unsigned_int(p.items[0].u);
  w.end_object();
}

// The range holds start, then end; "end" is written first to keep the byte order.
void write_range(json::Writer& w, const Value& r) {
  w.begin_object().key("end");
  write_position(w, r.items[1]);
  w.key("start");
  write_position(w, r.items[0]);
  w.end_object();
}

// In an option value, `u` is 0 for none, and otherwise the content is at items[0]. The tag must be
// tested before items[0] is read.
void write_opt_string(json::Writer& w, const Value& o) {
  if (o.u == 0)
    w.null();
  else
    w.string(o.items[0].s);
}

void write_opt_u32(json::Writer& w, const Value& o) {
  if (o.u == 0)
    w.null();
  else
    w.unsigned_int(o.items[0].u);
}

void write_strings(json::Writer& w, const Value& list) {
  w.begin_array();
  for (auto& s : list.items)
    w.string(s.s);
  w.end_array();
}

// Built on first use and kept in a static, so the returned reference stays valid and the type is
// not rebuilt for each list element read.
const wasm::ValType& u32_type() {
  static const auto t = wasm::prim(wasm::TypeKind::u32);
  return *t;
}

} // namespace

namespace wasm_json {

using wasm::Value;

// The location holds the uri, then the range.
void write_location(json::Writer& w, const Value& l) {
  w.begin_object().key("range");
  write_range(w, l.items[1]);
  w.key("uri").string(l.items[0].s).end_object();
}

// The record order is name, detail, kind, range, selection range. The key order differs, so match
// each key to its index when editing.
void write_symbol(json::Writer& w, const Value& s) {
  w.begin_object().key("detail");
  write_opt_string(w, s.items[1]);
  w.key("kind").unsigned_int(s.items[2].u).key("name").string(s.items[0].s).key("range");
  write_range(w, s.items[3]);
  w.key("selectionRange");
  write_range(w, s.items[4]);
  w.end_object();
}

void write_document_link(json::Writer& w, const Value& l) {
  w.begin_object().key("range");
  write_range(w, l.items[0]);
  w.key("target");
  write_opt_string(w, l.items[1]);
  w.end_object();
}

// The record holds the range, then the kind.
void write_highlight(json::Writer& w, const Value& h) {
  w.begin_object().key("kind").unsigned_int(h.items[1].u).key("range");
  write_range(w, h.items[0]);
  w.end_object();
}

void write_text_edit(json::Writer& w, const Value& e) {
  w.begin_object().key("newText").string(e.items[1].s).key("range");
  write_range(w, e.items[0]);
  w.end_object();
}

// Two levels share the key "edits": the outer array has one object per document, and each of those
// holds its own array of text edits with the uri they apply to. A document without edits still
// appears, with an empty array.
void write_workspace_edit(json::Writer& w, const Value& we) {
  w.begin_object().key("edits").begin_array();
  for (auto& doc : we.items[0].items) {
    w.begin_object().key("edits").begin_array();
    for (auto& e : doc.items[1].items)
      write_text_edit(w, e);
    w.end_array().key("uri").string(doc.items[0].s).end_object();
  }
  w.end_array().end_object();
}

// The record holds a list of content strings, then an optional range.
void write_hover(json::Writer& w, const Value& h) {
  w.begin_object().key("contents");
  write_strings(w, h.items[0]);
  w.key("range");
  // The range sits one level deeper than the others: items[1] is the option and items[1].items[0]
  // is the range itself.
  if (h.items[1].u == 0)
    w.null();
  else
    write_range(w, h.items[1].items[0]);
  w.end_object();
}

// The record order is signatures, active signature, active parameter, which is the reverse of the
// key order. Each signature holds its label, documentation and parameters, and a parameter is a
// record whose first item is the label.
void write_signature_help(json::Writer& w, const Value& s) {
  w.begin_object()
      .key("activeParameter")
      .unsigned_int(s.items[2].u)
      .key("activeSignature")
      .unsigned_int(s.items[1].u)
      .key("signatures")
      .begin_array();
  for (auto& sig : s.items[0].items) {
    w.begin_object().key("documentation");
    write_opt_string(w, sig.items[1]);
    w.key("label").string(sig.items[0].s).key("parameters").begin_array();
    for (auto& p : sig.items[2].items)
      w.begin_object().key("label").string(p.items[0].s).end_object();
    w.end_array().end_object();
  }
  w.end_array().end_object();
}

// The range comes first in the record, followed by red, green, blue and alpha at indices 1 to 4.
// Writing the keys in byte order makes the indices run 4, 3, 2, 1.
void write_color(json::Writer& w, const Value& c) {
  w.begin_object().key("color").begin_object();
  w.key("alpha").floating(c.items[4].f).key("blue").floating(c.items[3].f);
  w.key("green").floating(c.items[2].f).key("red").floating(c.items[1].f);
  w.end_object().key("range");
  write_range(w, c.items[0]);
  w.end_object();
}

void write_semantic_tokens(json::Writer& w, const Value& t) {
  w.begin_object().key("data").begin_array();
  // The numbers are read through list_length and list_element instead of `items`, so this loop
  // does not depend on how a u32 list is stored. Use the same calls for other access to this list.
  const Value& data = t.items[0];
  for (std::size_t k = 0, n = wasm::list_length(u32_type(), data); k < n; ++k)
    w.unsigned_int(wasm::list_element(u32_type(), data, k).u);
  w.end_array().key("resultId");
  write_opt_string(w, t.items[1]);
  w.end_object();
}

void write_selection_range(json::Writer& w, const Value& s) {
  w.begin_object().key("range");
  write_range(w, s.items[0]);
  w.end_object();
}

// The record order is position, label, kind, padding left, padding right; the two paddings are
// flags where any nonzero `u` means true.
void write_inlay_hint(json::Writer& w, const Value& h) {
  w.begin_object().key("kind");
  write_opt_u32(w, h.items[2]);
  w.key("label").string(h.items[1].s);
  w.key("paddingLeft").boolean(h.items[3].u != 0).key("paddingRight").boolean(h.items[4].u != 0);
  w.key("position");
  write_position(w, h.items[0]);
  w.end_object();
}

// The record order is start line, end line, optional kind.
void write_folding_range(json::Writer& w, const Value& f) {
  w.begin_object().key("endLine").unsigned_int(f.items[1].u).key("kind");
  write_opt_u32(w, f.items[2]);
  w.key("startLine").unsigned_int(f.items[0].u).end_object();
}

// The "command" object is written even when both its id and title are none; its two members are
// then null.
void write_code_lens(json::Writer& w, const Value& l) {
  w.begin_object().key("command").begin_object().key("id");
  write_opt_string(w, l.items[1]);
  w.key("title");
  write_opt_string(w, l.items[2]);
  w.end_object().key("range");
  write_range(w, l.items[0]);
  w.end_object();
}

// The record order is title, optional kind, preferred flag; index 3 is the flag, and index 2 is
// not written.
void write_code_action(json::Writer& w, const Value& a) {
  w.begin_object().key("isPreferred").boolean(a.items[3].u != 0).key("kind");
  write_opt_string(w, a.items[1]);
  w.key("title").string(a.items[0].s).end_object();
}

} // namespace wasm_json

namespace {

using wasm::Value;
using namespace wasm_json;

// A completion item; the fan-out form prefixes the sort text with "0" and falls back to the label.
void write_completion_item(json::Writer& w, const Value& it, bool fan_out) {
  // The record order is label, kind, detail, documentation, insert text, sort text, filter text.
  // The label is kept by reference because it also serves as the fallback below.
  const std::string& label = it.items[0].s;
  w.begin_object().key("detail");
  write_opt_string(w, it.items[2]);
  w.key("documentation");
  write_opt_string(w, it.items[3]);
  w.key("filterText");
  write_opt_string(w, it.items[6]);
  // The insert text falls back to the label in both forms, so this key is never null, unlike the
  // detail, documentation and filter text.
  w.key("insertText").string(it.items[4].u ? it.items[4].items[0].s : label);
  w.key("kind");
  write_opt_u32(w, it.items[1]);
  w.key("label").string(label).key("sortText");
  // With the label "map" and no sort text, the fan-out form writes "0map" and the plain form
  // writes null. With the sort text "abc" they write "0abc" and "abc".
  if (fan_out)
    w.string("0" + (it.items[5].u ? it.items[5].items[0].s : label));
  else
    write_opt_string(w, it.items[5]);
  w.end_object();
}

void write_completion_list(json::Writer& w, std::span<const Value> items, bool incomplete,
                           bool fan_out) {
  w.begin_object().key("items").begin_array();
  for (auto& it : items)
    write_completion_item(w, it, fan_out);
  w.end_array().key("isIncomplete").boolean(incomplete).end_object();
}

// Renders into a buffer reserved for `items` elements of about `per_item` bytes, so large replies
// are not copied again and again while they grow.
template <class F> Reply reply_sized(std::size_t items, std::size_t per_item, F&& render) {
  std::string out;
  // The 64 bytes leave room for the surrounding text, so 100 items of 160 bytes reserve 16064.
  // This is a guess and not a limit: a longer reply still grows the string.
  out.reserve(64 + items * per_item);
  json::Writer w(out);
  render(w);
  return out;
}

// An estimate used just for reserving memory; a wrong value costs copies or spare memory but does
// not change the output.
constexpr std::size_t kItemBytes = 160;

} // namespace

// Fields are placed by position as uri, language id, version. wasm_params_document builds the same
// shape, so the two must change together.
wasm::Value WasmDocumentArgs::value() const {
  return wasm::make_record(
      {wasm::make_string(uri), wasm::make_string(language_id), wasm::make_u32(version)});
}

// Arguments are decoded in this order and the first failure is returned, so a call with several
// bad arguments reports one of them.
Decoded<WasmDocumentArgs> decode_wasm_document(const Call& call) {
  WasmDocumentArgs d;
  d.uri = TARN_TRY(decode_arg_string(call, "uri"));
  d.language_id = TARN_TRY(decode_arg_string(call, "languageId"));
  d.version = TARN_TRY(decode_arg_u32(call, "version"));
  return d;
}

// Line goes before character, the same order that write_position reads back.
Decoded<wasm::Value> decode_wasm_position(const Call& call) {
  auto line = TARN_TRY(decode_arg_u32(call, "line"));
  auto character = TARN_TRY(decode_arg_u32(call, "character"));
  return wasm::make_record({wasm::make_u32(line), wasm::make_u32(character)});
}

// Produces a record of two position records, start then end, the layout that write_range expects.
// The numbers are passed on as given, without comparing start to end.
Decoded<wasm::Value> decode_wasm_range(const Call& call) {
  auto sl = TARN_TRY(decode_arg_u32(call, "startLine"));
  auto sc = TARN_TRY(decode_arg_u32(call, "startCharacter"));
  auto el = TARN_TRY(decode_arg_u32(call, "endLine"));
  auto ec = TARN_TRY(decode_arg_u32(call, "endCharacter"));
  return wasm::make_record({wasm::make_record({wasm::make_u32(sl), wasm::make_u32(sc)}),
                            wasm::make_record({wasm::make_u32(el), wasm::make_u32(ec)})});
}

Decoded<std::vector<std::pair<std::uint32_t, std::uint32_t>>>
decode_wasm_positions(const Call& call) {
  using Positions = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Accepts an array of pairs, so [[3,7],[10,0]] gives (3,7) and (10,0), and an empty array gives
  // an empty vector. One bad element rejects the whole argument, and the cause does not say which
  // element it was.
  return decode_arg_with<Positions>(
      call, "positions", [](const json::Value& v) -> std::expected<Positions, std::string> {
        if (!v.is_array())
          return std::unexpected(json::invalid_type(v, "a sequence"));
        Positions out;
        out.reserve(v.size());
        for (auto& e : v) {
          // The kind and then the length are checked before e[0] and e[1] are read. The length
          // must match exactly: [1,2,3] is refused, not cut down to its first two numbers.
          if (!e.is_array())
            return std::unexpected(json::invalid_type(e, "a tuple of size 2"));
          if (e.size() != 2)
            return std::unexpected(json::invalid_length(e.size(), "a tuple of size 2"));
          // The limit is the 32-bit maximum, which is what allows the casts to std::uint32_t
          // further down.
          auto line = json::to_unsigned(e[0], 0xffffffffu, "u32");
          if (!line)
            return std::unexpected(line.error());
          auto character = json::to_unsigned(e[1], 0xffffffffu, "u32");
          if (!character)
            return std::unexpected(character.error());
          out.emplace_back(static_cast<std::uint32_t>(*line),
                           static_cast<std::uint32_t>(*character));
        }
        return out;
      });
}

wasm::Value wasm_params_document(const WasmProviderParams& p) {
  return wasm::make_record(
      {wasm::make_string(p.uri), wasm::make_string(p.language_id), wasm::make_u32(p.version)});
}
wasm::Value wasm_params_position(const WasmProviderParams& p) {
  return wasm::make_record({wasm::make_u32(p.line), wasm::make_u32(p.character)});
}

// Builds a json::Value tree instead of writing text, so the result can be placed inside a larger
// value, as location_to_json does.
json::Value range_to_json(const wasm::Range& range) {
  auto position = [](const wasm::Position& p) {
    return json::Value(json::Object{{"line", p.line}, {"character", p.character}});
  };
  return json::Value(json::Object{{"start", position(range.start)}, {"end", position(range.end)}});
}

json::Value location_to_json(const std::string& uri, const wasm::Range& range) {
  return json::Value(json::Object{{"uri", uri}, {"range", range_to_json(range)}});
}

// `item` chooses the JSON shape and must fit the record type of the items. An empty span gives an
// empty array, not null.
Reply json_reply_wasm_list(std::span<const Value> items, ItemWriter item) {
  return reply_sized(items.size(), kItemBytes, [&](json::Writer& w) {
    w.begin_array();
    for (auto& v : items)
      item(w, v);
    w.end_array();
  });
}

// The writer appends to out_, so out_ must be constructed before w_. Opening the array here means
// that finish() without any add() still yields a valid empty array.
WasmListsReply::WasmListsReply(ItemWriter item) : w_(out_), item_(item) {
  w_.begin_array();
}

void WasmListsReply::add(const Value& list) {
  // Room is added on top of what is already written: 1000 bytes so far and 10 more items ask for
  // 2600. Elements of successive lists end up in one flat array.
  out_.reserve(out_.size() + list.items.size() * kItemBytes);
  for (auto& v : list.items)
    item_(w_, v);
}

// Moves the buffer out, so this is the last call on the object; nothing may be added afterwards.
Reply WasmListsReply::finish() {
  w_.end_array();
  return std::move(out_);
}

// No value gives a null reply. The hint is extra bytes beyond a base of 128 and affects the
// reservation alone.
Reply json_reply_wasm_optional(const std::optional<Value>& v, ItemWriter item,
                               std::size_t size_hint) {
  if (!v)
    return reply_null();
  return reply_sized(1, 128 + size_hint, [&](json::Writer& w) { item(w, *v); });
}

Reply json_reply_wasm_semantic_tokens(const std::optional<Value>& tokens) {
  // About eight bytes per data element ("1234567,").
  return json_reply_wasm_optional(tokens, write_semantic_tokens,
                                  tokens ? wasm::list_length(u32_type(), tokens->items[0]) * 8 : 0);
}

Reply json_reply_wasm_hover_option(const Value& option) {
  if (option.u == 0)
    return reply_null();
  return reply_with([&](json::Writer& w) { write_hover(w, option.items[0]); });
}

// An option that is present but holds an empty list still gives an object with an empty "items"
// array; WasmCompletionsReply answers null when it has no items.
Reply json_reply_wasm_completion_option(const Value& option) {
  if (option.u == 0)
    return reply_null();
  const Value& list = option.items[0];
  return reply_with([&](json::Writer& w) {
    write_completion_list(w, list.items[0].items, list.items[1].u != 0, false);
  });
}

// Leaves an object and an array open; finish() closes both, so the text is not valid JSON until
// then.
WasmCompletionsReply::WasmCompletionsReply() : w_(out_) {
  w_.begin_object().key("items").begin_array();
}

// Call once per item list. The items are written in the fan-out form, and the running count lets
// finish() recognise a reply with no items.
void WasmCompletionsReply::add(const Value& items) {
  out_.reserve(out_.size() + items.items.size() * kItemBytes);
  for (auto& it : items.items)
    write_completion_item(w_, it, true);
  count_ += items.items.size();
}

Reply WasmCompletionsReply::finish(bool incomplete) {
  // With no items, the text opened by the constructor is dropped and the reply is null;
  // `incomplete` then has no effect.
  if (count_ == 0)
    return reply_null();
  w_.end_array().key("isIncomplete").boolean(incomplete).end_object();
  return std::move(out_);
}

Reply json_reply_wasm_command_results(
    const std::vector<std::pair<std::string, std::string>>& results) {
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    // Each result is written as a string value, so a result that is itself JSON reaches the client
    // escaped and needs parsing again.
    for (auto& [id, result] : results)
      w.begin_object().key("extensionId").string(id).key("result").string(result).end_object();
    w.end_array();
  });
}

Reply json_reply_wasm_metadata(const std::string& id, const extension_wasm::MetadataAnswers& got) {
  // Not `got.name ? got.name->s : ""`: that makes a temporary string the view would outlive.
  auto text = [](const std::optional<Value>& v) -> std::string_view {
    // The view points into `got`, so it is valid while `got` lives. A missing answer becomes an
    // empty string and not null.
    if (v)
      return v->s;
    return {};
  };
  // A missing answer is written as an empty array, so the client cannot tell it from an empty
  // list.
  auto strings = [](json::Writer& w, const std::optional<Value>& v) {
    w.begin_array();
    if (v)
      for (auto& s : v->items)
        w.string(s.s);
    w.end_array();
  };
  return reply_with([&](json::Writer& w) {
    w.begin_object().key("activationEvents");
    strings(w, got.activation_events);
    w.key("commands").begin_array();
    // Each command is a record of id, then title. The array around the loop is written even
    // without an answer.
    if (got.commands)
      for (auto& c : got.commands->items)
        w.begin_object()
            .key("id")
            .string(c.items[0].s)
            .key("title")
            .string(c.items[1].s)
            .end_object();
    w.end_array();
    w.key("displayName").string(text(got.display_name)).key("id").string(id).key("languages");
    strings(w, got.languages);
    w.key("name").string(text(got.name)).key("publisher").string(text(got.publisher));
    w.key("semanticTokensLegend");
    // Two separate absences are tested: the outer optional is empty when there is no answer, and
    // the inner option has `u` 0 when the answer is none. Both give null. The legend holds the
    // token types first, so its indices are swapped against the key order.
    if (got.semantic_tokens_legend && got.semantic_tokens_legend->u == 1) {
      const Value& legend = got.semantic_tokens_legend->items[0];
      w.begin_object().key("tokenModifiers");
      write_strings(w, legend.items[1]);
      w.key("tokenTypes");
      write_strings(w, legend.items[0]);
      w.end_object();
    } else {
      w.null();
    }
    w.key("version").string(text(got.version)).end_object();
  });
}

} // namespace tarn::app
