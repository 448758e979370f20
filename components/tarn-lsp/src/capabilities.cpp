// The standard shape of a server's capabilities (LSP 3.17, as declared by the protocol package
// vscode-languageserver-protocol 3.17.5): the top-level members in declared order, every declared
// member at any depth checked against its declared types, option records reduced to their
// declared members; and the RFC 3986 check of a root URI.
#include <span>
#include <string>
#include <string_view>

#include <uriparser/Uri.h>

#include "tarn/json/convert.hpp"
#include "tarn/json/write.hpp"
#include "tarn/lsp/client.hpp"

namespace tarn::lsp {
namespace {

// The scalar kinds a declared type admits.
enum Scalar : unsigned {
  // Each kind is its own power of two, so a type can admit several at once: kBool | kText is 3,
  // and write_value tests a kind with a bitwise and. A new kind needs the next free bit.
  kBool = 1,
  kText = 2,
  kNull = 4,
  kSyncKind = 8,     // TextDocumentSyncKind: the integers 0, 1 and 2
  kPatternKind = 16, // FileOperationPatternKind: "file" or "folder"
  kAnyValue = 32,    // LSPAny: passed unchanged
};

// Declared ahead because the two structs refer to each other: a member points to its type, and a
// type lists members.
struct Type;

// A declared member of an option record. Where the declaration is a union of records (options
// and their registration options), the record lists the members of all of them, and a member is
// required only when every one of them requires it.
struct Member {
  // A view, so the text must outlive the table; the tables below use string literals, which last
  // for the whole run.
  std::string_view key;
  const Type* type;
  // Enforced by write_record alone. At the top level standard_capabilities writes an absent member
  // as null instead of failing.
  bool required = false;
};

// A declared type: the scalars it admits, an option record when an object may stand there, and
// the element type when an array may.
struct Type {
  // A mask of Scalar bits; 0 means that no plain value fits, so even true or a string is refused.
  unsigned scalars = 0;
  std::span<const Member> members = {};
  // Kept apart from `members` because an empty list is still a valid record: kBoolOrEmpty accepts
  // an object while declaring nothing in it.
  bool record = false;
  // Null means that an array does not fit the type.
  const Type* items = nullptr;
};

// Keeps a view of `members`, not a copy, so the table passed in must have static storage, as the
// namespace-level arrays here do.
constexpr Type record(std::span<const Member> members, unsigned scalars = 0) {
  return Type{scalars, members, true, nullptr};
}
// Stores the address of `items`, so the argument must be a named constant such as kString and not
// a temporary. This is also why element types are defined before the arrays that use them.
constexpr Type array_of(const Type& items, unsigned scalars = 0) {
  return Type{scalars, {}, false, &items};
}

constexpr Type kBoolean{kBool};
constexpr Type kString{kText};
constexpr Type kStrings = array_of(kString);
constexpr Type kBoolOrString{kBool | kText};
// write_value copies such a value whole, at any depth and without checks. As a member of an option
// record, a null of this type would still be dropped, because kNull is not among its bits.
constexpr Type kAny{kAnyValue};

// DocumentSelector = (string | TextDocumentFilter | NotebookCellTextDocumentFilter)[]
constexpr Member kNotebookDocumentFilter[] = {
    {"notebookType", &kString}, {"scheme", &kString}, {"pattern", &kString}};
constexpr Type kStringOrNotebookFilter = record(kNotebookDocumentFilter, kText);
constexpr Member kDocumentFilter[] = {{"language", &kString},
                                      {"scheme", &kString},
                                      {"pattern", &kString},
                                      {"notebook", &kStringOrNotebookFilter}};
constexpr Type kStringOrDocumentFilter = record(kDocumentFilter, kText);
// The one type here that admits null. In a record, "documentSelector": null is therefore written
// out as null, while a null for another optional member is left out.
constexpr Type kDocumentSelectorOrNull = array_of(kStringOrDocumentFilter, kNull);

// WorkDoneProgressOptions, and the same with TextDocumentRegistrationOptions and
// StaticRegistrationOptions.
constexpr Member kWorkDone[] = {{"workDoneProgress", &kBoolean}};
constexpr Type kBoolOrWorkDone = record(kWorkDone, kBool);
constexpr Member kRegistration[] = {{"workDoneProgress", &kBoolean},
                                    {"documentSelector", &kDocumentSelectorOrNull},
                                    {"id", &kString}};
// The boolean form passes as it stands. An object is reduced to the three members above, none of
// them required, so {} is accepted and comes out as {}.
constexpr Type kBoolOrRegistration = record(kRegistration, kBool);

// textDocumentSync: TextDocumentSyncOptions | TextDocumentSyncKind
constexpr Type kSyncKindValue{kSyncKind};
constexpr Member kSaveOptions[] = {{"includeText", &kBoolean}};
constexpr Type kBoolOrSaveOptions = record(kSaveOptions, kBool);
constexpr Member kTextDocumentSync[] = {{"openClose", &kBoolean},
                                        {"change", &kSyncKindValue},
                                        {"willSave", &kBoolean},
                                        {"willSaveWaitUntil", &kBoolean},
                                        {"save", &kBoolOrSaveOptions}};
// Takes either a bare number, such as 2, or an object such as {"openClose": true, "change": 2}, in
// which "change" goes through the same 0 to 2 check.
constexpr Type kTextDocumentSyncType = record(kTextDocumentSync, kSyncKind);

// notebookDocumentSync
constexpr Member kCellLanguage[] = {{"language", &kString, true}};
constexpr Type kCell = record(kCellLanguage);
constexpr Type kCells = array_of(kCell);
// Neither member is required, since each may be missing in one of the forms this list merges; an
// entry with neither of them passes too.
constexpr Member kNotebookSelectorEntry[] = {{"notebook", &kStringOrNotebookFilter},
                                             {"cells", &kCells}};
constexpr Type kNotebookSelectorEntryType = record(kNotebookSelectorEntry);
constexpr Type kNotebookSelector = array_of(kNotebookSelectorEntryType);
constexpr Member kNotebookDocumentSync[] = {
    {"notebookSelector", &kNotebookSelector, true}, {"save", &kBoolean}, {"id", &kString}};

// completionProvider
constexpr Member kCompletionItem[] = {{"labelDetailsSupport", &kBoolean}};
constexpr Type kCompletionItemType = record(kCompletionItem);
constexpr Member kCompletion[] = {{"triggerCharacters", &kStrings},
                                  {"allCommitCharacters", &kStrings},
                                  {"resolveProvider", &kBoolean},
                                  {"completionItem", &kCompletionItemType},
                                  {"workDoneProgress", &kBoolean}};

constexpr Member kSignatureHelp[] = {{"triggerCharacters", &kStrings},
                                     {"retriggerCharacters", &kStrings},
                                     {"workDoneProgress", &kBoolean}};
constexpr Member kDocumentSymbol[] = {{"label", &kString}, {"workDoneProgress", &kBoolean}};
constexpr Member kCodeAction[] = {{"codeActionKinds", &kStrings},
                                  {"resolveProvider", &kBoolean},
                                  {"workDoneProgress", &kBoolean}};
constexpr Member kResolvable[] = {{"resolveProvider", &kBoolean}, {"workDoneProgress", &kBoolean}};
constexpr Member kRangeFormatting[] = {{"rangesSupport", &kBoolean},
                                       {"workDoneProgress", &kBoolean}};
// An object without "firstTriggerCharacter" fails the whole capabilities answer, not just this
// provider.
constexpr Member kOnTypeFormatting[] = {{"firstTriggerCharacter", &kString, true},
                                        {"moreTriggerCharacter", &kStrings}};
constexpr Member kRename[] = {{"prepareProvider", &kBoolean}, {"workDoneProgress", &kBoolean}};
constexpr Member kExecuteCommand[] = {{"commands", &kStrings, true},
                                      {"workDoneProgress", &kBoolean}};

// semanticTokensProvider
constexpr Member kLegend[] = {{"tokenTypes", &kStrings, true}, {"tokenModifiers", &kStrings, true}};
constexpr Type kLegendType = record(kLegend);
// An object is accepted here but all its members are dropped: {"x": 1} is written as {}.
constexpr Type kBoolOrEmpty = record({}, kBool);
constexpr Member kFull[] = {{"delta", &kBoolean}};
constexpr Type kBoolOrFull = record(kFull, kBool);
constexpr Member kSemanticTokens[] = {{"legend", &kLegendType, true},
                                      {"range", &kBoolOrEmpty},
                                      {"full", &kBoolOrFull},
                                      {"workDoneProgress", &kBoolean},
                                      {"documentSelector", &kDocumentSelectorOrNull},
                                      {"id", &kString}};

// Has no "id" member, unlike kInlayHint below, so an "id" sent by the server is dropped here.
constexpr Member kMoniker[] = {{"workDoneProgress", &kBoolean},
                               {"documentSelector", &kDocumentSelectorOrNull}};
constexpr Member kInlayHint[] = {{"workDoneProgress", &kBoolean},
                                 {"resolveProvider", &kBoolean},
                                 {"documentSelector", &kDocumentSelectorOrNull},
                                 {"id", &kString}};
// The two required booleans must be present and must be booleans; null for either is an error, not
// an absence.
constexpr Member kDiagnostic[] = {{"workDoneProgress", &kBoolean},
                                  {"identifier", &kString},
                                  {"interFileDependencies", &kBoolean, true},
                                  {"workspaceDiagnostics", &kBoolean, true},
                                  {"documentSelector", &kDocumentSelectorOrNull},
                                  {"id", &kString}};

// workspace
constexpr Member kWorkspaceFolders[] = {{"supported", &kBoolean},
                                        {"changeNotifications", &kBoolOrString}};
constexpr Type kWorkspaceFoldersType = record(kWorkspaceFolders);
constexpr Type kPatternKindValue{kPatternKind};
constexpr Member kPatternOptions[] = {{"ignoreCase", &kBoolean}};
constexpr Type kPatternOptionsType = record(kPatternOptions);
constexpr Member kPattern[] = {
    {"glob", &kString, true}, {"matches", &kPatternKindValue}, {"options", &kPatternOptionsType}};
constexpr Type kPatternType = record(kPattern);
constexpr Member kFilter[] = {{"scheme", &kString}, {"pattern", &kPatternType, true}};
constexpr Type kFilterType = record(kFilter);
constexpr Type kFilters = array_of(kFilterType);
constexpr Member kFileOperationRegistration[] = {{"filters", &kFilters, true}};
constexpr Type kFileOperationRegistrationType = record(kFileOperationRegistration);
constexpr Member kFileOperations[] = {{"didCreate", &kFileOperationRegistrationType},
                                      {"willCreate", &kFileOperationRegistrationType},
                                      {"didRename", &kFileOperationRegistrationType},
                                      {"willRename", &kFileOperationRegistrationType},
                                      {"didDelete", &kFileOperationRegistrationType},
                                      {"willDelete", &kFileOperationRegistrationType}};
constexpr Type kFileOperationsType = record(kFileOperations);
constexpr Member kWorkspace[] = {{"workspaceFolders", &kWorkspaceFoldersType},
                                 {"fileOperations", &kFileOperationsType}};

// Any string passes; the encoding's name is not compared with a list.
constexpr Type kPositionEncoding = kString;
constexpr Type kNotebookDocumentSyncType = record(kNotebookDocumentSync);
constexpr Type kCompletionType = record(kCompletion);
constexpr Type kSignatureHelpType = record(kSignatureHelp);
constexpr Type kBoolOrDocumentSymbol = record(kDocumentSymbol, kBool);
constexpr Type kBoolOrCodeAction = record(kCodeAction, kBool);
// Shares its member table with the next type but admits no boolean: "codeLensProvider": true is an
// error, while "workspaceSymbolProvider": true is fine.
constexpr Type kResolvableType = record(kResolvable);
constexpr Type kBoolOrResolvable = record(kResolvable, kBool);
constexpr Type kBoolOrRangeFormatting = record(kRangeFormatting, kBool);
constexpr Type kOnTypeFormattingType = record(kOnTypeFormatting);
constexpr Type kBoolOrRename = record(kRename, kBool);
constexpr Type kExecuteCommandType = record(kExecuteCommand);
constexpr Type kSemanticTokensType = record(kSemanticTokens);
constexpr Type kBoolOrMoniker = record(kMoniker, kBool);
constexpr Type kBoolOrInlayHint = record(kInlayHint, kBool);
constexpr Type kDiagnosticType = record(kDiagnostic);
constexpr Type kWorkspaceType = record(kWorkspace);

// ServerCapabilities, in declaration order.
constexpr Member kServerCapabilities[] = {
    {"positionEncoding", &kPositionEncoding},
    {"textDocumentSync", &kTextDocumentSyncType},
    {"notebookDocumentSync", &kNotebookDocumentSyncType},
    {"completionProvider", &kCompletionType},
    {"hoverProvider", &kBoolOrWorkDone},
    {"signatureHelpProvider", &kSignatureHelpType},
    {"declarationProvider", &kBoolOrRegistration},
    {"definitionProvider", &kBoolOrWorkDone},
    {"typeDefinitionProvider", &kBoolOrRegistration},
    {"implementationProvider", &kBoolOrRegistration},
    {"referencesProvider", &kBoolOrWorkDone},
    {"documentHighlightProvider", &kBoolOrWorkDone},
    {"documentSymbolProvider", &kBoolOrDocumentSymbol},
    {"codeActionProvider", &kBoolOrCodeAction},
    {"codeLensProvider", &kResolvableType},
    {"documentLinkProvider", &kResolvableType},
    {"colorProvider", &kBoolOrRegistration},
    {"workspaceSymbolProvider", &kBoolOrResolvable},
    {"documentFormattingProvider", &kBoolOrWorkDone},
    {"documentRangeFormattingProvider", &kBoolOrRangeFormatting},
    {"documentOnTypeFormattingProvider", &kOnTypeFormattingType},
    {"renameProvider", &kBoolOrRename},
    {"foldingRangeProvider", &kBoolOrRegistration},
    {"selectionRangeProvider", &kBoolOrRegistration},
    {"executeCommandProvider", &kExecuteCommandType},
    {"callHierarchyProvider", &kBoolOrRegistration},
    {"linkedEditingRangeProvider", &kBoolOrRegistration},
    {"semanticTokensProvider", &kSemanticTokensType},
    {"monikerProvider", &kBoolOrMoniker},
    {"typeHierarchyProvider", &kBoolOrRegistration},
    {"inlineValueProvider", &kBoolOrRegistration},
    {"inlayHintProvider", &kBoolOrInlayHint},
    {"diagnosticProvider", &kDiagnosticType},
    {"inlineCompletionProvider", &kBoolOrWorkDone},
    {"workspace", &kWorkspaceType},
    {"experimental", &kAny},
};

using Checked = std::expected<void, std::string>;

// `path` leads from the top-level member to the offending value, for example
// completionProvider.triggerCharacters[2] for the third element of that array.
Checked invalid(std::string_view kind, const json::Value& v, const std::string& path) {
  return std::unexpected(std::string(kind) + ": " + json::describe(v) + " for `" + path + "`");
}

// Declared first because write_record and write_value call each other. The recursion goes no
// deeper than the type tables, which contain no cycle, however deeply the server nests its answer.
Checked write_value(json::Writer& w, const json::Value& v, const Type& type,
                    const std::string& path);

// An option record: its declared members in declared order; absent ones (and null ones, where
// null is not declared) are left out, required ones must be there.
Checked write_record(json::Writer& w, const json::Value& v, std::span<const Member> members,
                     const std::string& path) {
  // A failure further down returns with this object still open. That does no harm, because
  // standard_capabilities returns the error and drops the partial text.
  w.begin_object();
  // Walks the declaration and not the input, which gives the output its fixed order and leaves
  // undeclared members out without looking at them.
  for (const auto& m : members) {
    const auto it = v.find(std::string(m.key));
    if (it == v.end()) {
      if (m.required)
        return std::unexpected(json::missing_field(m.key) + " in `" + path + "`");
      continue;
    }
    // An optional null counts as absent. A required null goes on to write_value and fails there as
    // an invalid type, so "legend": null is an error while "range": null is dropped.
    if (it->is_null() && !(m.type->scalars & kNull) && !m.required)
      continue;
    // Written only once the member is known to be kept, since a key must be followed by a value.
    w.key(m.key);
    if (auto ok = write_value(w, *it, *m.type, path + "." + std::string(m.key)); !ok)
      return ok;
  }
  w.end_object();
  return {};
}

// Writes `v` in the shape of `type`, or names the first value that fits none of its types.
Checked write_value(json::Writer& w, const json::Value& v, const Type& type,
                    const std::string& path) {
  const unsigned s = type.scalars;
  // Tested before the switch, so that objects, arrays and null also pass whatever the other fields
  // of the type say.
  if (s & kAnyValue) {
    w.value(v);
    return {};
  }
  // A `break` in any case means that the type does not admit this kind of value, and leads to the
  // "invalid type" error at the end. "invalid value" is kept for the right kind with contents out
  // of range.
  switch (v.type()) {
  case json::Value::value_t::object:
    if (!type.record)
      break;
    return write_record(w, v, type.members, path);
  case json::Value::value_t::array: {
    if (!type.items)
      break;
    w.begin_array();
    std::size_t i = 0;
    for (const auto& e : v) {
      // The index is raised while the path is built, so the first element is reported as [0]. An
      // empty array skips the loop and is written as [].
      if (auto ok = write_value(w, e, *type.items, path + "[" + std::to_string(i++) + "]"); !ok)
        return ok;
    }
    w.end_array();
    return {};
  }
  case json::Value::value_t::null:
    if (!(s & kNull))
      break;
    w.null();
    return {};
  case json::Value::value_t::boolean:
    if (!(s & kBool))
      break;
    w.value(v);
    return {};
  case json::Value::value_t::string: {
    // Free text is tested before the pattern kind, so a type with both bits would accept any
    // string.
    if (s & kText) {
      w.value(v);
      return {};
    }
    if (!(s & kPatternKind))
      break;
    const auto& text = v.get_ref<const std::string&>();
    if (text != "file" && text != "folder")
      return invalid("invalid value", v, path);
    w.value(v);
    return {};
  }
  case json::Value::value_t::number_unsigned:
  case json::Value::value_t::number_integer:
    if (!(s & kSyncKind))
      break;
    // The check for an unsigned value comes first, so a negative number is refused before the
    // conversion could wrap it into a large one. 2 passes; 3 and -1 give "invalid value".
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 2)
      return invalid("invalid value", v, path);
    w.value(v);
    return {};
  // Takes the remaining kinds, such as floating-point numbers, which no scalar bit covers; only
  // kAnyValue lets them through.
  default:
    break;
  }
  return invalid("invalid type", v, path);
}

} // namespace

// Unlike write_record, this keeps a key for each declared member: {"hoverProvider": true, "foo":
// 1} gives the full list with "hoverProvider" true, the others null and "foo" gone. One misfit
// anywhere fails the whole call; its error text is general, and the path of the value is in the
// cause.
LspResult<std::string> standard_capabilities(const json::Value& capabilities) {
  // A null or an array in place of the capabilities is an error; an empty object is valid and
  // gives a null for each member.
  if (!capabilities.is_object())
    return std::unexpected(LspError{"failed to parse InitializeResult",
                                    json::invalid_type(capabilities, "struct ServerCapabilities")});
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // The table's order is the order of the output, so moving an entry changes the resulting text.
  for (const auto& [key, type, required] : kServerCapabilities) {
    w.key(key);
    const auto it = capabilities.find(std::string(key));
    // Null is settled before the type is consulted, so it is accepted here even for types without
    // kNull.
    if (it == capabilities.end() || it->is_null()) {
      w.null();
      continue;
    }
    if (auto ok = write_value(w, *it, *type, std::string(key)); !ok)
      return std::unexpected(LspError{"failed to parse InitializeResult", std::move(ok.error())});
  }
  w.end_object();
  return out;
}

// Checks syntax alone: a relative reference passes as well as a full URI, and nothing is looked up
// or opened.
std::expected<void, std::string> check_uri_reference(const std::string& text) {
  UriUriA uri;
  const char* error_pos = nullptr;
  const char* first = text.data();
  // The end is passed explicitly, so the whole string is parsed and a NUL byte inside it does not
  // cut the check short.
  const int rc = uriParseSingleUriExA(&uri, first, first + text.size(), &error_pos);
  if (rc != URI_SUCCESS) {
    // The position is a byte offset counted from 0. The parser can fail without pointing at a
    // character, for instance when it runs out of memory; the length of the text is reported then.
    const auto at = error_pos ? static_cast<std::size_t>(error_pos - first) : text.size();
    return std::unexpected("invalid URI reference at position " + std::to_string(at));
  }
  // A successful parse allocates parts of `uri` that must be released here. After a failed parse
  // there is nothing for the caller to free, so the early return above needs no such call.
  uriFreeUriMembersA(&uri);
  return {};
}

} // namespace tarn::lsp
