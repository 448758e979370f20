// The standard shape of a server's capabilities (LSP 3.17, as declared by the protocol package
// vscode-languageserver-protocol 3.17.5), and the RFC 3986 check of a root URI.
#include <array>
#include <string_view>

#include <uriparser/Uri.h>

#include "tarn/json/write.hpp"
#include "tarn/lsp/client.hpp"

namespace tarn::lsp {
namespace {

// ServerCapabilities, in declaration order.
constexpr std::array<std::string_view, 36> kServerCapabilities = {
    "positionEncoding",
    "textDocumentSync",
    "notebookDocumentSync",
    "completionProvider",
    "hoverProvider",
    "signatureHelpProvider",
    "declarationProvider",
    "definitionProvider",
    "typeDefinitionProvider",
    "implementationProvider",
    "referencesProvider",
    "documentHighlightProvider",
    "documentSymbolProvider",
    "codeActionProvider",
    "codeLensProvider",
    "documentLinkProvider",
    "colorProvider",
    "workspaceSymbolProvider",
    "documentFormattingProvider",
    "documentRangeFormattingProvider",
    "documentOnTypeFormattingProvider",
    "renameProvider",
    "foldingRangeProvider",
    "selectionRangeProvider",
    "executeCommandProvider",
    "callHierarchyProvider",
    "linkedEditingRangeProvider",
    "semanticTokensProvider",
    "monikerProvider",
    "typeHierarchyProvider",
    "inlineValueProvider",
    "inlayHintProvider",
    "diagnosticProvider",
    "inlineCompletionProvider",
    "workspace",
    "experimental",
};

} // namespace

LspResult<std::string> standard_capabilities(const json::Value& capabilities) {
  if (!capabilities.is_object())
    return std::unexpected(LspError{"failed to parse InitializeResult",
                                    "invalid type: capabilities must be an object"});
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (auto key : kServerCapabilities) {
    w.key(key);
    auto it = capabilities.find(std::string(key));
    if (it == capabilities.end())
      w.null();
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
