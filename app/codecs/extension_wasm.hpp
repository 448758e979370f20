// Codecs of the WebAssembly extension commands: the argument groups turned into world values
// (document, position, range, positions, provider params), and the reply writers of the world's
// records (objects keep their keys in byte order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codecs/decode.hpp"
#include "codecs/records.hpp"
#include "tarn/app/call.hpp"
#include "tarn/extension_wasm/fan_out.hpp"
#include "tarn/json/value.hpp"
#include "tarn/json/write.hpp"
#include "tarn/wasm/canonical_abi.hpp"
#include "tarn/wasm/typed_calls.hpp"

namespace tarn::app {

// ---- argument groups ----

// "uri", "languageId" and "version", as the world's text-document record.
struct WasmDocumentArgs {
  std::string uri, language_id;
  std::uint32_t version = 0;
  wasm::Value value() const;
};
Decoded<WasmDocumentArgs> decode_wasm_document(const Call& call);
// "line" and "character", as a position record.
Decoded<wasm::Value> decode_wasm_position(const Call& call);
// "startLine", "startCharacter", "endLine" and "endCharacter", as a range record.
Decoded<wasm::Value> decode_wasm_range(const Call& call);
// "positions": an array of [line, character] pairs of unsigned 32-bit integers.
Decoded<std::vector<std::pair<std::uint32_t, std::uint32_t>>>
decode_wasm_positions(const Call& call);
// The document and the position of a single-extension command's params.
wasm::Value wasm_params_document(const WasmProviderParams& p);
wasm::Value wasm_params_position(const WasmProviderParams& p);

// ---- reply writers ----

// The JSON forms of a range ({"end":{"character","line"},"start":{…}}) and of a location
// ({"range":…,"uri":…}).
json::Value range_to_json(const wasm::Range& range);
json::Value location_to_json(const std::string& uri, const wasm::Range& range);

// Writers of one element of a list answer.
namespace wasm_json {
using ItemWriter = void (*)(json::Writer&, const wasm::Value&);
void write_location(json::Writer& w, const wasm::Value& l);
void write_symbol(json::Writer& w, const wasm::Value& s);
void write_document_link(json::Writer& w, const wasm::Value& l);
void write_highlight(json::Writer& w, const wasm::Value& h);
void write_text_edit(json::Writer& w, const wasm::Value& e);
void write_workspace_edit(json::Writer& w, const wasm::Value& we);
void write_hover(json::Writer& w, const wasm::Value& h);
void write_signature_help(json::Writer& w, const wasm::Value& s);
void write_color(json::Writer& w, const wasm::Value& c);
void write_semantic_tokens(json::Writer& w, const wasm::Value& t);
void write_selection_range(json::Writer& w, const wasm::Value& s);
void write_inlay_hint(json::Writer& w, const wasm::Value& h);
void write_folding_range(json::Writer& w, const wasm::Value& f);
void write_code_lens(json::Writer& w, const wasm::Value& l);
// The action's diagnostics and edit are read from the guest but not passed on.
void write_code_action(json::Writer& w, const wasm::Value& a);
} // namespace wasm_json

// One list answer as an array.
Reply json_reply_wasm_list(std::span<const wasm::Value> items, wasm_json::ItemWriter item);
// The elements of several list answers as one array, in order. Each answer is written out as it
// arrives, so the caller can release it at once and hold one extension's answer at a time.
class WasmListsReply {
public:
  explicit WasmListsReply(wasm_json::ItemWriter item);
  WasmListsReply(const WasmListsReply&) = delete;
  WasmListsReply& operator=(const WasmListsReply&) = delete;
  void add(const wasm::Value& list);
  Reply finish();

private:
  std::string out_;
  json::Writer w_;
  wasm_json::ItemWriter item_;
};
// The value written by `item`, or null; `size_hint` adds to the bytes reserved for it.
Reply json_reply_wasm_optional(const std::optional<wasm::Value>& v, wasm_json::ItemWriter item,
                               std::size_t size_hint = 0);
// Semantic tokens, or null, in a buffer sized for their data.
Reply json_reply_wasm_semantic_tokens(const std::optional<wasm::Value>& tokens);
// An option of hover, or null.
Reply json_reply_wasm_hover_option(const wasm::Value& option);
// A completion list of one extension, or null when the option is none.
Reply json_reply_wasm_completion_option(const wasm::Value& option);
// The item lists of several extensions' completions as one list (the fan-out form: each sort text
// prefixed with "0", the label in its place when absent), each written out as it arrives.
class WasmCompletionsReply {
public:
  WasmCompletionsReply();
  WasmCompletionsReply(const WasmCompletionsReply&) = delete;
  WasmCompletionsReply& operator=(const WasmCompletionsReply&) = delete;
  void add(const wasm::Value& items);
  // Null when no items were added.
  Reply finish(bool incomplete);

private:
  std::string out_;
  json::Writer w_;
  std::size_t count_ = 0;
};
// [{"extensionId","result"}, …]
Reply json_reply_wasm_command_results(
    const std::vector<std::pair<std::string, std::string>>& results);
Reply json_reply_wasm_metadata(const std::string& id,
                               const extension_wasm::MetadataAnswers& answers);

} // namespace tarn::app
