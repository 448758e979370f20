// The standard shape of a server's capabilities (LSP 3.17, as declared by the protocol package
// vscode-languageserver-protocol 3.17.5): the top-level members in declared order, each checked
// against its declared kinds, option records reduced to their declared members; and the RFC 3986
// check of a root URI.
#include <array>
#include <span>
#include <string_view>

#include <uriparser/Uri.h>

#include "tarn/json/convert.hpp"
#include "tarn/json/write.hpp"
#include "tarn/lsp/client.hpp"

namespace tarn::lsp {
namespace {

// What a member's value may be, from its declared type.
enum class Shape {
  text,           // PositionEncodingKind
  sync,           // TextDocumentSyncOptions | TextDocumentSyncKind
  object,         // an options record
  bool_or_object, // boolean | options (| registration options)
  any,            // experimental
};

struct Member {
  std::string_view key;
  Shape shape;
};

// ServerCapabilities, in declaration order.
constexpr std::array<Member, 36> kServerCapabilities = {{
    {"positionEncoding", Shape::text},
    {"textDocumentSync", Shape::sync},
    {"notebookDocumentSync", Shape::object},
    {"completionProvider", Shape::object},
    {"hoverProvider", Shape::bool_or_object},
    {"signatureHelpProvider", Shape::object},
    {"declarationProvider", Shape::bool_or_object},
    {"definitionProvider", Shape::bool_or_object},
    {"typeDefinitionProvider", Shape::bool_or_object},
    {"implementationProvider", Shape::bool_or_object},
    {"referencesProvider", Shape::bool_or_object},
    {"documentHighlightProvider", Shape::bool_or_object},
    {"documentSymbolProvider", Shape::bool_or_object},
    {"codeActionProvider", Shape::bool_or_object},
    {"codeLensProvider", Shape::object},
    {"documentLinkProvider", Shape::object},
    {"colorProvider", Shape::bool_or_object},
    {"workspaceSymbolProvider", Shape::bool_or_object},
    {"documentFormattingProvider", Shape::bool_or_object},
    {"documentRangeFormattingProvider", Shape::bool_or_object},
    {"documentOnTypeFormattingProvider", Shape::object},
    {"renameProvider", Shape::bool_or_object},
    {"foldingRangeProvider", Shape::bool_or_object},
    {"selectionRangeProvider", Shape::bool_or_object},
    {"executeCommandProvider", Shape::object},
    {"callHierarchyProvider", Shape::bool_or_object},
    {"linkedEditingRangeProvider", Shape::bool_or_object},
    {"semanticTokensProvider", Shape::object},
    {"monikerProvider", Shape::bool_or_object},
    {"typeHierarchyProvider", Shape::bool_or_object},
    {"inlineValueProvider", Shape::bool_or_object},
    {"inlayHintProvider", Shape::bool_or_object},
    {"diagnosticProvider", Shape::object},
    {"inlineCompletionProvider", Shape::bool_or_object},
    {"workspace", Shape::object},
    {"experimental", Shape::any},
}};

// Option records a capability member may hold, each with its declared members in order; a member
// naming another record index holds that record when its value is an object (-1: passed as is).
struct Field {
  std::string_view key;
  int record;
};

// textDocumentSync
constexpr Field kRecord0[] = {
    {"openClose", -1}, {"change", -1}, {"willSave", -1}, {"willSaveWaitUntil", -1}, {"save", 1}};
// textDocumentSync.save
constexpr Field kRecord1[] = {{"includeText", -1}};
// notebookDocumentSync
constexpr Field kRecord2[] = {{"notebookSelector", -1}, {"save", -1}, {"id", -1}};
// completionProvider
constexpr Field kRecord3[] = {{"triggerCharacters", -1},
                              {"allCommitCharacters", -1},
                              {"resolveProvider", -1},
                              {"completionItem", 4},
                              {"workDoneProgress", -1}};
// completionProvider.completionItem
constexpr Field kRecord4[] = {{"labelDetailsSupport", -1}};
// hoverProvider
constexpr Field kRecord5[] = {{"workDoneProgress", -1}};
// signatureHelpProvider
constexpr Field kRecord6[] = {
    {"triggerCharacters", -1}, {"retriggerCharacters", -1}, {"workDoneProgress", -1}};
// declarationProvider
constexpr Field kRecord7[] = {{"workDoneProgress", -1}, {"documentSelector", -1}, {"id", -1}};
// definitionProvider
constexpr Field kRecord8[] = {{"workDoneProgress", -1}};
// typeDefinitionProvider
constexpr Field kRecord9[] = {{"workDoneProgress", -1}, {"documentSelector", -1}, {"id", -1}};
// implementationProvider
constexpr Field kRecord10[] = {{"workDoneProgress", -1}, {"documentSelector", -1}, {"id", -1}};
// referencesProvider
constexpr Field kRecord11[] = {{"workDoneProgress", -1}};
// documentHighlightProvider
constexpr Field kRecord12[] = {{"workDoneProgress", -1}};
// documentSymbolProvider
constexpr Field kRecord13[] = {{"label", -1}, {"workDoneProgress", -1}};
// codeActionProvider
constexpr Field kRecord14[] = {
    {"codeActionKinds", -1}, {"resolveProvider", -1}, {"workDoneProgress", -1}};
// codeLensProvider
constexpr Field kRecord15[] = {{"resolveProvider", -1}, {"workDoneProgress", -1}};
// documentLinkProvider
constexpr Field kRecord16[] = {{"resolveProvider", -1}, {"workDoneProgress", -1}};
// colorProvider
constexpr Field kRecord17[] = {{"workDoneProgress", -1}, {"documentSelector", -1}, {"id", -1}};
// workspaceSymbolProvider
constexpr Field kRecord18[] = {{"resolveProvider", -1}, {"workDoneProgress", -1}};
// documentFormattingProvider
constexpr Field kRecord19[] = {{"workDoneProgress", -1}};
// documentRangeFormattingProvider
constexpr Field kRecord20[] = {{"rangesSupport", -1}, {"workDoneProgress", -1}};
// documentOnTypeFormattingProvider
constexpr Field kRecord21[] = {{"firstTriggerCharacter", -1}, {"moreTriggerCharacter", -1}};
// renameProvider
constexpr Field kRecord22[] = {{"prepareProvider", -1}, {"workDoneProgress", -1}};
// foldingRangeProvider
constexpr Field kRecord23[] = {{"workDoneProgress", -1}, {"documentSelector", -1}, {"id", -1}};
// selectionRangeProvider
constexpr Field kRecord24[] = {{"workDoneProgress", -1}, {"documentSelector", -1}, {"id", -1}};
// executeCommandProvider
constexpr Field kRecord25[] = {{"commands", -1}, {"workDoneProgress", -1}};
// callHierarchyProvider
constexpr Field kRecord26[] = {{"workDoneProgress", -1}, {"documentSelector", -1}, {"id", -1}};
// linkedEditingRangeProvider
constexpr Field kRecord27[] = {{"workDoneProgress", -1}, {"documentSelector", -1}, {"id", -1}};
// semanticTokensProvider
constexpr Field kRecord28[] = {
    {"legend", 29},           {"range", -1}, {"full", 30}, {"workDoneProgress", -1},
    {"documentSelector", -1}, {"id", -1}};
// semanticTokensProvider.legend
constexpr Field kRecord29[] = {{"tokenTypes", -1}, {"tokenModifiers", -1}};
// semanticTokensProvider.full
constexpr Field kRecord30[] = {{"delta", -1}};
// monikerProvider
constexpr Field kRecord31[] = {{"workDoneProgress", -1}, {"documentSelector", -1}};
// typeHierarchyProvider
constexpr Field kRecord32[] = {{"workDoneProgress", -1}, {"documentSelector", -1}, {"id", -1}};
// inlineValueProvider
constexpr Field kRecord33[] = {{"workDoneProgress", -1}, {"documentSelector", -1}, {"id", -1}};
// inlayHintProvider
constexpr Field kRecord34[] = {
    {"workDoneProgress", -1}, {"resolveProvider", -1}, {"documentSelector", -1}, {"id", -1}};
// diagnosticProvider
constexpr Field kRecord35[] = {{"workDoneProgress", -1},      {"identifier", -1},
                               {"interFileDependencies", -1}, {"workspaceDiagnostics", -1},
                               {"documentSelector", -1},      {"id", -1}};
// inlineCompletionProvider
constexpr Field kRecord36[] = {{"workDoneProgress", -1}};
// workspace
constexpr Field kRecord37[] = {{"workspaceFolders", 38}, {"fileOperations", 39}};
// workspace.workspaceFolders
constexpr Field kRecord38[] = {{"supported", -1}, {"changeNotifications", -1}};
// workspace.fileOperations
constexpr Field kRecord39[] = {{"didCreate", 40},  {"willCreate", 40}, {"didRename", 40},
                               {"willRename", 40}, {"didDelete", 40},  {"willDelete", 40}};
// workspace.fileOperations.didCreate
constexpr Field kRecord40[] = {{"filters", -1}};

constexpr std::span<const Field> kRecords[] = {
    kRecord0,  kRecord1,  kRecord2,  kRecord3,  kRecord4,  kRecord5,  kRecord6,
    kRecord7,  kRecord8,  kRecord9,  kRecord10, kRecord11, kRecord12, kRecord13,
    kRecord14, kRecord15, kRecord16, kRecord17, kRecord18, kRecord19, kRecord20,
    kRecord21, kRecord22, kRecord23, kRecord24, kRecord25, kRecord26, kRecord27,
    kRecord28, kRecord29, kRecord30, kRecord31, kRecord32, kRecord33, kRecord34,
    kRecord35, kRecord36, kRecord37, kRecord38, kRecord39, kRecord40};

// The record each top-level member holds when its value is an object (-1: none).
constexpr int kTopRecord[] = {-1, 0,  2,  3,  5,  6,  7,  8,  9,  10, 11, 12,
                              13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                              25, 26, 27, 28, 31, 32, 33, 34, 35, 36, 37, -1};

static_assert(std::size(kTopRecord) == kServerCapabilities.size());

// Writes `v` keeping only the record's declared members, in declared order; absent ones are
// left out and nested records are filtered the same way.
void write_record(json::Writer& w, const json::Value& v, int record) {
  w.begin_object();
  for (const auto& [key, nested] : kRecords[record]) {
    auto it = v.find(std::string(key));
    if (it == v.end())
      continue;
    w.key(key);
    if (nested >= 0 && it->is_object())
      write_record(w, *it, nested);
    else
      w.value(*it);
  }
  w.end_object();
}

bool fits(const json::Value& v, Shape shape) {
  switch (shape) {
  case Shape::text:
    return v.is_string();
  case Shape::sync:
    return v.is_object() || (v.is_number_integer() && !v.is_number_float());
  case Shape::object:
    return v.is_object();
  case Shape::bool_or_object:
    return v.is_boolean() || v.is_object();
  case Shape::any:
    return true;
  }
  return false;
}

} // namespace

LspResult<std::string> standard_capabilities(const json::Value& capabilities) {
  if (!capabilities.is_object())
    return std::unexpected(LspError{"failed to parse InitializeResult",
                                    "invalid type: capabilities must be an object"});
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (std::size_t i = 0; i < kServerCapabilities.size(); ++i) {
    const auto& [key, shape] = kServerCapabilities[i];
    w.key(key);
    auto it = capabilities.find(std::string(key));
    if (it == capabilities.end() || it->is_null()) {
      w.null();
      continue;
    }
    if (!fits(*it, shape))
      return std::unexpected(
          LspError{"failed to parse InitializeResult",
                   "invalid type: " + json::describe(*it) + " for `" + std::string(key) + "`"});
    if (kTopRecord[i] >= 0 && it->is_object())
      write_record(w, *it, kTopRecord[i]);
    else
      w.value(*it);
  }
  w.end_object();
  return out;
}

std::expected<void, std::string> check_uri_reference(const std::string& text) {
  UriUriA uri;
  const char* error_pos = nullptr;
  const char* first = text.data();
  const int rc = uriParseSingleUriExA(&uri, first, first + text.size(), &error_pos);
  if (rc != URI_SUCCESS) {
    const auto at = error_pos ? static_cast<std::size_t>(error_pos - first) : text.size();
    return std::unexpected("invalid URI reference at position " + std::to_string(at));
  }
  uriFreeUriMembersA(&uri);
  return {};
}

} // namespace tarn::lsp
