// The WebAssembly extension commands over the runtime of tarn-extension-wasm: its lifecycle, the
// language-feature commands that ask one or every loaded extension, and the document, folder and
// event forwarding.
#include <cstdio>
#include <cstdlib>

#include "codecs/decode.hpp"
#include "codecs/extension_wasm.hpp"
#include "codecs/records.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/extension_wasm/fan_out.hpp"
#include "tarn/extension_wasm/runtime.hpp"

namespace tarn::app::commands {
namespace {

namespace ew = extension_wasm;
using ew::WasmExtensionRuntime;
using wasm::Value;
using namespace wasm_json;

#define TARN_RUNTIME(call) TARN_TRY(call.state<WasmExtensionRuntime>("state"))

// ---- lifecycle ----

Reply wasm_load_extension(Call& call) {
  auto rt = TARN_TRY(call.state<WasmExtensionRuntime>("state"));
  auto id = TARN_TRY(decode_arg_string(call, "extensionId"));
  auto path = TARN_TRY(decode_arg_string(call, "wasmPath"));
  if (auto e = rt->load_extension(ew::command_record(id, path)))
    return std::unexpected(std::move(*e));
  return reply_null();
}

Reply wasm_unload_extension(Call& call) {
  auto rt = TARN_TRY(call.state<WasmExtensionRuntime>("state"));
  auto id = TARN_TRY(decode_arg_string(call, "extensionId"));
  if (auto e = rt->unload_extension(id))
    return std::unexpected(std::move(*e));
  return reply_null();
}

Reply wasm_list_extensions(Call& call) {
  auto rt = TARN_TRY(call.state<WasmExtensionRuntime>("state"));
  return json_reply_string_list(rt->list_extensions());
}

// ---- fan-out commands ----

// The list answers of every loaded extension, concatenated into one array; each answer is
// written out as it arrives and then released, so one extension's lifted answer is held at a time.
Reply concatenated(WasmExtensionRuntime& rt, std::string_view export_name,
                   const std::vector<Value>& args, const char* failure_prefix, ItemWriter item) {
  WasmListsReply reply(item);
  ew::concatenate(rt, export_name, args, failure_prefix, [&](Value&& list) { reply.add(list); });
  return reply.finish();
}

// Commands of a document and a position whose answers concatenate.
template <const char* Export, const char* FailurePrefix, ItemWriter Item>
Reply document_position_concat(Call& call) {
  auto doc = TARN_TRY(decode_wasm_document(call));
  auto pos = TARN_TRY(decode_wasm_position(call));
  auto rt = TARN_RUNTIME(call);
  return concatenated(*rt, Export, {doc.value(), std::move(pos)}, FailurePrefix, Item);
}

// Commands of a document alone whose answers concatenate.
template <const char* Export, const char* FailurePrefix, ItemWriter Item>
Reply document_concat(Call& call) {
  auto doc = TARN_TRY(decode_wasm_document(call));
  auto rt = TARN_RUNTIME(call);
  return concatenated(*rt, Export, {doc.value()}, FailurePrefix, Item);
}

// Commands of a document and a range whose answers concatenate; code actions get an empty
// diagnostics list as well.
template <const char* Export, ItemWriter Item, bool WithDiagnostics>
Reply document_range_concat(Call& call) {
  auto doc = TARN_TRY(decode_wasm_document(call));
  auto range = TARN_TRY(decode_wasm_range(call));
  auto rt = TARN_RUNTIME(call);
  std::vector<Value> args{doc.value(), std::move(range)};
  if (WithDiagnostics)
    args.push_back(wasm::make_list({}));
  return concatenated(*rt, Export, args, nullptr, Item);
}

constexpr char kDefinition[] = "provide-definition";
constexpr char kDeclaration[] = "provide-declaration";
constexpr char kImplementation[] = "provide-implementation";
constexpr char kTypeDefinition[] = "provide-type-definition";
constexpr char kHighlights[] = "provide-document-highlights";
constexpr char kDocumentSymbols[] = "provide-document-symbols";
constexpr char kDocumentLinks[] = "provide-document-links";
constexpr char kCodeActions[] = "provide-code-actions";
constexpr char kCodeLenses[] = "provide-code-lenses";
constexpr char kInlayHints[] = "provide-inlay-hints";
constexpr char kColors[] = "provide-document-colors";
constexpr char kFolding[] = "provide-folding-ranges";
constexpr char kReferences[] = "provide-references";

constexpr char kDefinitionError[] = "WASM definition error from ";
constexpr char kSymbolsError[] = "WASM document symbols error from ";
constexpr const char* kSilent = nullptr;

Reply wasm_provide_workspace_symbols_all(Call& call) {
  auto query = TARN_TRY(decode_arg_string(call, "query"));
  auto rt = TARN_RUNTIME(call);
  return concatenated(*rt, "provide-workspace-symbols", {wasm::make_string(query)}, kSilent,
                      write_symbol);
}

Reply wasm_execute_command_all(Call& call) {
  auto command_id = TARN_TRY(decode_arg_string(call, "commandId"));
  auto args = TARN_TRY(decode_arg_string(call, "args"));
  auto rt = TARN_RUNTIME(call);
  return json_reply_wasm_command_results(ew::execute_command_all(*rt, command_id, args));
}

Reply wasm_provide_hover_all(Call& call) {
  auto doc = TARN_TRY(decode_wasm_document(call));
  auto pos = TARN_TRY(decode_wasm_position(call));
  auto rt = TARN_RUNTIME(call);
  auto hover = ew::first_present(*rt, "provide-hover", {doc.value(), std::move(pos)},
                                 "WASM hover error from ",
                                 [](const Value& h) { return !h.items[0].items.empty(); });
  return json_reply_wasm_optional(hover, write_hover);
}

Reply wasm_provide_completion_all(Call& call) {
  auto doc = TARN_TRY(decode_wasm_document(call));
  auto pos = TARN_TRY(decode_wasm_position(call));
  auto rt = TARN_RUNTIME(call);
  // The items of the present answers, written out as each arrives; null when there is none.
  WasmCompletionsReply reply;
  const bool incomplete = ew::completion_all(*rt, {doc.value(), std::move(pos)},
                                             [&](Value&& items) { reply.add(items); });
  return reply.finish(incomplete);
}

Reply wasm_provide_signature_help_all(Call& call) {
  auto doc = TARN_TRY(decode_wasm_document(call));
  auto pos = TARN_TRY(decode_wasm_position(call));
  auto rt = TARN_RUNTIME(call);
  auto help = ew::first_present(*rt, "provide-signature-help", {doc.value(), std::move(pos)},
                                kSilent, [](const Value&) { return true; });
  return json_reply_wasm_optional(help, write_signature_help);
}

Reply wasm_provide_formatting_all(Call& call) {
  auto doc = TARN_TRY(decode_wasm_document(call));
  auto tab_size = TARN_TRY(decode_arg_u32(call, "tabSize"));
  auto insert_spaces = TARN_TRY(decode_arg_bool(call, "insertSpaces"));
  auto rt = TARN_RUNTIME(call);
  auto edits =
      ew::first_non_empty(*rt, "provide-formatting",
                          {doc.value(), wasm::make_u32(tab_size), wasm::make_bool(insert_spaces)},
                          "WASM formatting error from ");
  return json_reply_wasm_list(edits, write_text_edit);
}

Reply wasm_provide_range_formatting_all(Call& call) {
  auto doc = TARN_TRY(decode_wasm_document(call));
  auto range = TARN_TRY(decode_wasm_range(call));
  auto tab_size = TARN_TRY(decode_arg_u32(call, "tabSize"));
  auto insert_spaces = TARN_TRY(decode_arg_bool(call, "insertSpaces"));
  auto rt = TARN_RUNTIME(call);
  auto edits = ew::first_non_empty(
      *rt, "provide-range-formatting",
      {doc.value(), std::move(range), wasm::make_u32(tab_size), wasm::make_bool(insert_spaces)},
      kSilent);
  return json_reply_wasm_list(edits, write_text_edit);
}

Reply wasm_provide_rename_all(Call& call) {
  auto doc = TARN_TRY(decode_wasm_document(call));
  auto pos = TARN_TRY(decode_wasm_position(call));
  auto new_name = TARN_TRY(decode_arg_string(call, "newName"));
  auto rt = TARN_RUNTIME(call);
  auto edit = ew::first_present(*rt, "provide-rename",
                                {doc.value(), std::move(pos), wasm::make_string(new_name)}, kSilent,
                                [](const Value&) { return true; });
  return json_reply_wasm_optional(edit, write_workspace_edit);
}

Reply wasm_provide_selection_ranges_all(Call& call) {
  auto doc = TARN_TRY(decode_wasm_document(call));
  auto positions = TARN_TRY(decode_wasm_positions(call));
  auto rt = TARN_RUNTIME(call);
  std::vector<Value> list;
  list.reserve(positions.size());
  for (auto [line, character] : positions)
    list.push_back(wasm::make_record({wasm::make_u32(line), wasm::make_u32(character)}));
  return concatenated(*rt, "provide-selection-ranges",
                      {doc.value(), wasm::make_list(std::move(list))}, kSilent,
                      write_selection_range);
}

Reply wasm_provide_semantic_tokens_all(Call& call) {
  auto doc = TARN_TRY(decode_wasm_document(call));
  auto rt = TARN_RUNTIME(call);
  auto tokens = ew::first_present(*rt, "provide-semantic-tokens", {doc.value()}, kSilent,
                                  [](const Value&) { return true; });
  return json_reply_wasm_semantic_tokens(tokens);
}

// ---- single-extension commands ----

template <const char* Export, const char* Failure, ItemWriter Item>
Reply single_document_position_list(Call& call) {
  auto p = TARN_TRY(decode_arg_wasm_provider_params(call, "params"));
  auto rt = TARN_RUNTIME(call);
  auto list = TARN_TRY(ew::call_one(*rt, p.extension_id, Export,
                                    {wasm_params_document(p), wasm_params_position(p)}, Failure));
  return json_reply_wasm_list(list.items, Item);
}

constexpr char kDefinitionFailed[] = "definition call failed: ";
constexpr char kReferencesFailed[] = "references call failed: ";

Reply wasm_provide_document_symbols(Call& call) {
  auto p = TARN_TRY(decode_arg_wasm_provider_params(call, "params"));
  auto rt = TARN_RUNTIME(call);
  auto list = TARN_TRY(ew::call_one(*rt, p.extension_id, kDocumentSymbols,
                                    {wasm_params_document(p)}, "document symbols call failed: "));
  return json_reply_wasm_list(list.items, write_symbol);
}

Reply wasm_provide_hover(Call& call) {
  auto p = TARN_TRY(decode_arg_wasm_provider_params(call, "params"));
  auto rt = TARN_RUNTIME(call);
  auto option = TARN_TRY(ew::call_one(*rt, p.extension_id, "provide-hover",
                                      {wasm_params_document(p), wasm_params_position(p)},
                                      "hover call failed: "));
  return json_reply_wasm_hover_option(option);
}

Reply wasm_provide_formatting(Call& call) {
  auto p = TARN_TRY(decode_arg_wasm_provider_params(call, "params"));
  auto tab_size = TARN_TRY(decode_arg_u32(call, "tabSize"));
  auto insert_spaces = TARN_TRY(decode_arg_bool(call, "insertSpaces"));
  auto rt = TARN_RUNTIME(call);
  auto list = TARN_TRY(ew::call_one(
      *rt, p.extension_id, "provide-formatting",
      {wasm_params_document(p), wasm::make_u32(tab_size), wasm::make_bool(insert_spaces)},
      "formatting call failed: "));
  return json_reply_wasm_list(list.items, write_text_edit);
}

Reply wasm_provide_completion(Call& call) {
  auto p = TARN_TRY(decode_arg_wasm_provider_params(call, "params"));
  auto rt = TARN_RUNTIME(call);
  auto option = TARN_TRY(ew::call_one(*rt, p.extension_id, "provide-completion",
                                      {wasm_params_document(p), wasm_params_position(p)},
                                      "completion call failed: "));
  return json_reply_wasm_completion_option(option);
}

Reply wasm_get_extension_metadata(Call& call) {
  auto id = TARN_TRY(decode_arg_string(call, "extensionId"));
  auto rt = TARN_RUNTIME(call);
  auto answers = TARN_TRY(ew::read_metadata(*rt, id));
  return json_reply_wasm_metadata(id, answers);
}

// ---- document, folder and event forwarding ----

Reply wasm_sync_document(Call& call) {
  auto uri = TARN_TRY(decode_arg_string(call, "uri"));
  auto language_id = TARN_TRY(decode_arg_string(call, "languageId"));
  auto text = TARN_TRY(decode_arg_string(call, "text"));
  auto rt = TARN_RUNTIME(call);
  rt->sync_document(uri, language_id, text);
  return reply_null();
}

Reply wasm_close_document(Call& call) {
  auto uri = TARN_TRY(decode_arg_string(call, "uri"));
  auto rt = TARN_RUNTIME(call);
  rt->close_document(uri);
  return reply_null();
}

Reply wasm_sync_workspace_folders(Call& call) {
  auto folders = TARN_TRY(decode_arg_string_list(call, "folders"));
  auto rt = TARN_RUNTIME(call);
  rt->sync_workspace_folders(folders);
  return reply_null();
}

template <const char* Export> Reply document_event(Call& call) {
  auto doc = TARN_TRY(decode_wasm_document(call));
  auto rt = TARN_RUNTIME(call);
  ew::forward_event(*rt, Export, {doc.value()});
  return reply_null();
}

constexpr char kOpened[] = "on-document-opened";
constexpr char kClosed[] = "on-document-closed";

Reply wasm_on_document_changed(Call& call) {
  auto doc = TARN_TRY(decode_wasm_document(call));
  auto rt = TARN_RUNTIME(call);
  ew::forward_event(*rt, "on-document-changed", {doc.value(), wasm::make_list({})});
  return reply_null();
}

Reply wasm_on_document_saved(Call& call) {
  auto doc = TARN_TRY(decode_wasm_document(call));
  auto reason = TARN_TRY(decode_arg_u32(call, "reason"));
  auto rt = TARN_RUNTIME(call);
  ew::forward_event(*rt, "on-document-saved", {doc.value(), wasm::make_u32(reason)});
  return reply_null();
}

Reply wasm_on_configuration_changed(Call& call) {
  auto section = TARN_TRY(decode_arg_string(call, "section"));
  auto rt = TARN_RUNTIME(call);
  ew::forward_event(*rt, "on-configuration-changed", {wasm::make_string(section)});
  return reply_null();
}

Reply wasm_on_active_editor_changed(Call& call) {
  auto uri = TARN_TRY(decode_arg_opt_string(call, "uri"));
  auto rt = TARN_RUNTIME(call);
  ew::forward_active_editor(*rt, uri);
  return reply_null();
}

} // namespace

void register_extension_wasm(CommandTable& table, App& app) {
  auto rt = WasmExtensionRuntime::create();
  if (!rt) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarn: fatal: failed to initialize WASM runtime: %s\n",
                 rt.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  app.states().manage<extension_host::WasmExtensionLoader>(*rt);
  app.states().manage(std::move(*rt));
  table.async("wasm_load_extension", wasm_load_extension);
  table.async("wasm_unload_extension", wasm_unload_extension);
  table.async("wasm_list_extensions", wasm_list_extensions);

  table.async("wasm_execute_command_all", wasm_execute_command_all);
  table.async("wasm_provide_definition_all",
              document_position_concat<kDefinition, kDefinitionError, write_location>);
  table.async("wasm_provide_declaration_all",
              document_position_concat<kDeclaration, kSilent, write_location>);
  table.async("wasm_provide_implementation_all",
              document_position_concat<kImplementation, kSilent, write_location>);
  table.async("wasm_provide_type_definition_all",
              document_position_concat<kTypeDefinition, kSilent, write_location>);
  table.async("wasm_provide_document_highlights_all",
              document_position_concat<kHighlights, kSilent, write_highlight>);
  table.async("wasm_provide_document_symbols_all",
              document_concat<kDocumentSymbols, kSymbolsError, write_symbol>);
  table.async("wasm_provide_workspace_symbols_all", wasm_provide_workspace_symbols_all);
  table.async("wasm_provide_document_links_all",
              document_concat<kDocumentLinks, kSilent, write_document_link>);
  table.async("wasm_provide_hover_all", wasm_provide_hover_all);
  table.async("wasm_provide_completion_all", wasm_provide_completion_all);
  table.async("wasm_provide_signature_help_all", wasm_provide_signature_help_all);
  table.async("wasm_provide_formatting_all", wasm_provide_formatting_all);
  table.async("wasm_provide_range_formatting_all", wasm_provide_range_formatting_all);
  table.async("wasm_provide_rename_all", wasm_provide_rename_all);
  table.async("wasm_provide_code_actions_all",
              document_range_concat<kCodeActions, write_code_action, true>);
  table.async("wasm_provide_code_lenses_all",
              document_concat<kCodeLenses, kSilent, write_code_lens>);
  table.async("wasm_provide_inlay_hints_all",
              document_range_concat<kInlayHints, write_inlay_hint, false>);
  table.async("wasm_provide_document_colors_all", document_concat<kColors, kSilent, write_color>);
  table.async("wasm_provide_folding_ranges_all",
              document_concat<kFolding, kSilent, write_folding_range>);
  table.async("wasm_provide_selection_ranges_all", wasm_provide_selection_ranges_all);
  table.async("wasm_provide_semantic_tokens_all", wasm_provide_semantic_tokens_all);
  table.async("wasm_provide_definition",
              single_document_position_list<kDefinition, kDefinitionFailed, write_location>);
  table.async("wasm_provide_references",
              single_document_position_list<kReferences, kReferencesFailed, write_location>);
  table.async("wasm_provide_document_symbols", wasm_provide_document_symbols);
  table.async("wasm_provide_hover", wasm_provide_hover);
  table.async("wasm_provide_formatting", wasm_provide_formatting);
  table.async("wasm_provide_completion", wasm_provide_completion);
  table.async("wasm_get_extension_metadata", wasm_get_extension_metadata);

  table.async("wasm_sync_document", wasm_sync_document);
  table.async("wasm_close_document", wasm_close_document);
  table.async("wasm_sync_workspace_folders", wasm_sync_workspace_folders);
  table.async("wasm_on_document_opened", document_event<kOpened>);
  table.async("wasm_on_document_closed", document_event<kClosed>);
  table.async("wasm_on_document_changed", wasm_on_document_changed);
  table.async("wasm_on_document_saved", wasm_on_document_saved);
  table.async("wasm_on_configuration_changed", wasm_on_configuration_changed);
  table.async("wasm_on_active_editor_changed", wasm_on_active_editor_changed);
}

} // namespace tarn::app::commands
