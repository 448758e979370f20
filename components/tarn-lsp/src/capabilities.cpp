// The standard shape of a server's capabilities (LSP 3.17, as declared by the protocol package
// vscode-languageserver-protocol 3.17.5): the top-level members in declared order, each checked
// against its declared kinds; and the RFC 3986 check of a root URI.
#include <array>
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
  for (const auto& [key, shape] : kServerCapabilities) {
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
