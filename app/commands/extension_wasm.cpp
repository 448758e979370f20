// The WebAssembly extension runtime: its lifecycle commands, the language-feature commands that
// ask one or every loaded extension, and the document, folder and event forwarding.
#include "commands/extension_wasm.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "codecs/decode.hpp"
#include "codecs/records.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/json/convert.hpp"
#include "tarn/log.hpp"
#include "tarn/utf8.hpp"
#include "wasi/wasi.hpp"
#include "wit/host_api.hpp"
#include "wit/lsp_bridge.hpp"

namespace tarn::app::commands {
namespace {

// Hosts WebAssembly extensions and answers language-feature commands from them. The runtime keeps
// the loaded extensions, each with its own store, plus main copies of the synced documents and
// folders; a load copies these into the new extension and later syncs update both. A command turns
// its arguments into wasm Values, calls an export on one extension or on each in visiting order,
// and writes the answer as JSON. Guest calls, loads and syncs share one lock, so a slow guest
// delays the others. Registration must create the runtime before the commands can work.
constexpr std::string_view kTarget = "tarn_lib::commands::extension_wasm";

} // namespace

// Tries the engine with a throwaway store, then fills the linker with WASI and the host API, which
// every later instantiation uses. A failure at any step drops the half-built runtime, so the
// caller gets a fully linked one or an error text.
std::expected<std::shared_ptr<WasmExtensionRuntime>, std::string> WasmExtensionRuntime::create() {
  // The engine: one store proves that the platform and an isolate come up.
  if (auto probe = wasm::ComponentStore::create(); !probe)
    return std::unexpected("failed to create the WebAssembly engine: " + probe.error().message());
  std::shared_ptr<WasmExtensionRuntime> rt(new WasmExtensionRuntime());
  if (auto r = wasm::wasi::add_to_linker(rt->linker_); !r)
    return std::unexpected("add WASI to linker: " + r.error().message());
  if (auto r = wit::add_to_linker(rt->linker_); !r)
    return std::unexpected("add WIT bindings to linker: " + r.error().message());
  return rt;
}

// Returns nothing on success, else the error text. The new instance is compiled, instantiated and
// activated before the list is changed, so a failure at any step leaves an extension already
// loaded under the same id in place.
std::optional<std::string>
WasmExtensionRuntime::load_extension(const extensions::DiscoveredExtension& record) {
  if (!record.wasm_binary)
    return "manifest has no wasm_binary";
  const std::filesystem::path file = std::filesystem::path(record.path) / *record.wasm_binary;
  const std::string file_text = utf8_lossy(file.native());
  log::info(kTarget, "loading WASM extension: {} from {}", record.id, file_text);

  // Held from here to the insertion into the list. A sync that arrives meanwhile waits and then
  // finds the new extension in the list, so no document or folder change can fall between the
  // copying below and the insertion.
  std::lock_guard lock(mutex_);
  // The store comes first so that the core modules compile in the engine they will run in.
  auto store = wasm::ComponentStore::create();
  if (!store)
    return "failed to instantiate " + record.id + ": " + store.error().message();
  auto compiled = wasm::load_component_file(file, store->get());
  if (!compiled)
    return compiled.error().message();

  // The guest gets its own copies of the documents and folders, which is why the sync methods must
  // update every extension as well as the runtime. The state is set before instantiation so that
  // host calls made by the guest during activation already find it.
  auto state = std::make_unique<wit::WasmHostState>();
  state->extension_id = record.id;
  state->extension_path = record.path;
  state->extension_version = record.version;
  state->documents = documents_;
  state->workspace_folders = workspace_folders_;
  (*store)->data = std::move(state);

  auto api = wasm::ExtensionApi::instantiate(**store, **compiled, linker_);
  if (!api)
    return "failed to instantiate " + record.id + ": " + api.error().message();

  // Export 0 is activate, and unload_extension uses 1 for deactivate. Both numbers depend on the
  // order of the function table in ExtensionApi.
  auto activated = api->call(**store, 0, {});
  if (!activated)
    return "activate failed for " + record.id + ": " + activated.error().message();
  // The call can succeed while the guest still refuses: a result with tag 1 is the error case and
  // carries its text in the first item. A call that gives no value at all counts as success.
  if (*activated && (*activated)->u == 1)
    return "extension " + record.id + " returned error: " + (*activated)->items.at(0).s;

  log::info(kTarget, "loaded WASM extension: {}", record.id);
  // A replaced extension is destroyed here, without `deactivate`; the new one takes its place.
  LoadedWasmExtension loaded{record.id, *compiled, std::move(*store), std::move(*api)};
  // Replacing in place keeps the extension's position, while a new id goes last. The position
  // matters because it is the visiting order, which decides who wins when only the first answer is
  // taken.
  if (auto* old = find_locked(record.id))
    *old = std::move(loaded);
  else
    extensions_.push_back(std::move(loaded));
  return std::nullopt;
}

// An id that is not loaded is no error, so unloading twice is harmless. A failing deactivate does
// not stop the unload either.
std::optional<std::string> WasmExtensionRuntime::unload_extension(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(extensions_, id, &LoadedWasmExtension::id);
  if (it == extensions_.end())
    return std::nullopt;
  // Taken out of the list before deactivate runs, so the extension is gone whatever that call
  // does. Its store is destroyed when this function ends, still under the lock.
  LoadedWasmExtension removed = std::move(*it);
  extensions_.erase(it);
  const std::size_t deactivate = 1;
  (void)removed.api.call(*removed.store, deactivate, {});
  log::info(kTarget, "unloaded WASM extension: {}", id);
  return std::nullopt;
}

// Copies the ids under the lock, so the result stays valid when a later load or unload changes the
// list.
std::vector<std::string> WasmExtensionRuntime::list_extensions() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(extensions_.size());
  for (auto& ext : extensions_)
    ids.push_back(ext.id);
  return ids;
}

// Updates the runtime's copy and then each extension's copy under one lock. The runtime's copy is
// the one that load_extension hands to extensions loaded later.
void WasmExtensionRuntime::sync_document(const std::string& uri, const std::string& language_id,
                                         const std::string& text) {
  std::lock_guard lock(mutex_);
  // Assigning into an entry that exists reuses its buffers: a re-sync of a large document writes
  // into memory already mapped instead of faulting in fresh pages for every copy.
  auto store = [&](wit::SyncedDocument& d) {
    d.text.assign(text);
    d.language_id.assign(language_id);
  };
  // operator[] creates the entry for a new uri, so a first sync and a repeated one take the same
  // path.
  store(documents_[uri]);
  constexpr std::string_view kFileScheme = "file://";
  const std::string path =
      std::string_view(uri).starts_with(kFileScheme) ? uri.substr(kFileScheme.size()) : uri;
  for (auto& ext : extensions_) {
    auto& state = wit::host_state(*ext.store);
    // Must come before the reopening below, since open_file receives no text, only the state that
    // holds it and the path.
    store(state.documents[uri]);
    // A file open in the extension's tsserver is opened again with the new text.
    if (state.tsserver_open_files.erase(path))
      wit::TsServerBridge::open_file(state, path);
  }
}

// Removes the text from the runtime and from every extension, so extensions loaded later do not
// receive it. A uri that was never synced is ignored.
void WasmExtensionRuntime::close_document(const std::string& uri) {
  std::lock_guard lock(mutex_);
  documents_.erase(uri);
  for (auto& ext : extensions_)
    wit::host_state(*ext.store).documents.erase(uri);
}

// Replaces the whole list rather than merging, so callers must send every folder each time. The
// runtime keeps its copy for extensions loaded later.
void WasmExtensionRuntime::sync_workspace_folders(const std::vector<std::string>& folders) {
  std::lock_guard lock(mutex_);
  workspace_folders_ = folders;
  for (auto& ext : extensions_)
    wit::host_state(*ext.store).workspace_folders = folders;
}

// The caller must hold mutex_. The pointer leads into extensions_, so it may be used only until
// the list changes and never after the lock is released.
LoadedWasmExtension* WasmExtensionRuntime::find_locked(std::string_view id) {
  auto it = std::ranges::find(extensions_, id, &LoadedWasmExtension::id);
  return it == extensions_.end() ? nullptr : &*it;
}

// Goes straight to find_locked, so it relies on the session holding the runtime's lock for as long
// as it lives.
LoadedWasmExtension* WasmExtensionRuntime::Session::find(std::string_view id) {
  return rt_.find_locked(id);
}

// Runs fn with the lock held, so fn must not call a method that takes the lock again, nor keep the
// reference it is given. False means that the id is not loaded and fn was not run.
bool WasmExtensionRuntime::with_extension(std::string_view id,
                                          const std::function<void(LoadedWasmExtension&)>& fn) {
  std::lock_guard lock(mutex_);
  auto* ext = find_locked(id);
  if (!ext)
    return false;
  fn(*ext);
  return true;
}

// Builds the record a folder scan would otherwise supply, from just an id and a file path.
// "/ext/foo/foo.wasm" gives path "/ext/foo" and wasm_binary "foo.wasm", which load_extension joins
// again.
extensions::DiscoveredExtension command_record(const std::string& id,
                                               const std::string& wasm_path) {
  namespace fs = std::filesystem;
  extensions::DiscoveredExtension d;
  d.id = d.name = d.display_name = id;
  // The command carries no version, so a fixed one fills the field that load_extension copies into
  // the guest's state.
  d.version = "0.0.0";
  const fs::path p(wasm_path);
  // No parent at all (an empty path or a root) gives "."; a bare file name gives "".
  const bool no_parent = wasm_path.empty() || p == p.root_path();
  d.path = no_parent ? "." : utf8_lossy(p.parent_path().native());
  const fs::path name = p.filename();
  // For "." and ".." the field is set to empty text, not left unset, so load_extension gets past
  // its check for a missing wasm_binary.
  d.wasm_binary = (name == "." || name == "..") ? "" : utf8_lossy(name.native());
  d.kind = extensions::ExtensionKind::wasm;
  d.source = "user";
  d.builtin = false;
  return d;
}

namespace {

// The runtime reports failure as an optional text, and this turns a present text into the
// command's error.
Reply wasm_load_extension(Call& call) {
  auto rt = TARN_TRY(call.state<WasmExtensionRuntime>("state"));
  auto id = TARN_TRY(decode_arg_string(call, "extensionId"));
  auto path = TARN_TRY(decode_arg_string(call, "wasmPath"));
  if (auto e = rt->load_extension(command_record(id, path)))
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
  auto ids = rt->list_extensions();
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (auto& id : ids)
      w.string(id);
    w.end_array();
  });
}

} // namespace

// Builds a JSON tree from the typed structs, while write_range streams the same keys from a lifted
// guest Value. A change to the shape has to be made in both.
json::Value range_to_json(const wasm::Range& range) {
  auto position = [](const wasm::Position& p) {
    return json::Value(json::Object{{"line", p.line}, {"character", p.character}});
  };
  return json::Value(json::Object{{"start", position(range.start)}, {"end", position(range.end)}});
}

json::Value location_to_json(const std::string& uri, const wasm::Range& range) {
  return json::Value(json::Object{{"uri", uri}, {"range", range_to_json(range)}});
}

namespace {

using wasm::Value;

// The runtime's description of a failed guest call, on one line.
std::string describe(const wasm::WasmError& e) {
  // Joins the messages in their stored order: "call failed" and "trap" give "call failed: trap".
  // An empty chain gives empty text.
  std::string out;
  for (auto& m : e.chain) {
    if (!out.empty())
      out += ": ";
    out += m;
  }
  return out;
}

// The index of an export of extension-api, by its world name.
std::size_t export_index(std::string_view name) {
  // A name that is not in the table ends in a panic, not in a return value, so a misspelt export
  // name shows up the first time its command runs and no invalid index reaches a call.
  for (std::size_t i = 0; i < wasm::ExtensionApi::kFunctionCount; ++i)
    if (wasm::ExtensionApi::function_name(i) == name)
      return i;
  log::panic("unknown extension export");
}

// Keeps a failed call apart from one without a result: only the first gives an error, the second
// gives a default Value. Callers therefore test for failure once and can then read the Value.
std::expected<Value, wasm::WasmError> call_export(LoadedWasmExtension& ext, std::size_t index,
                                                  const std::vector<Value>& args) {
  auto r = ext.api.call(*ext.store, index, args);
  if (!r)
    return std::unexpected(std::move(r).error());
  return r->has_value() ? std::move(**r) : Value{};
}

// ---- JSON of the world's records (keys in byte order) ----

void write_position(json::Writer& w, const Value& p) {
  // Guest records are read by position, here line then character, while the keys go out sorted, so
  // the indexes run backwards. The other writers work the same way, and a field moved in the
  // guest's record would silently change what they write.
  w.begin_object()
      .key("character")
      .unsigned_int(p.items[1].u)
      .key("line")
      .unsigned_int(p.items[0].u);
  w.end_object();
}
void write_range(json::Writer& w, const Value& r) {
  w.begin_object().key("end");
  write_position(w, r.items[1]);
  w.key("start");
  write_position(w, r.items[0]);
  w.end_object();
}
// The u of an option is its tag: 0 means none, and only otherwise may items[0] be read.
// write_opt_u32 follows the same rule.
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

void write_location(json::Writer& w, const Value& l) {
  w.begin_object().key("range");
  write_range(w, l.items[1]);
  w.key("uri").string(l.items[0].s).end_object();
}
// The guest's field order is name, detail, kind, range, selection range.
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
// The key "edits" occurs on two levels: the outer array has one object per document, and the inner
// one holds that document's text edits, next to its "uri".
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
// A completion item; the fan-out form prefixes the sort text with "0" and falls back to the label.
void write_completion_item(json::Writer& w, const Value& it, bool fan_out) {
  const std::string& label = it.items[0].s;
  w.begin_object().key("detail");
  write_opt_string(w, it.items[2]);
  w.key("documentation");
  write_opt_string(w, it.items[3]);
  w.key("filterText");
  write_opt_string(w, it.items[6]);
  // Never null, in either form: an item labelled "print" without an insert text inserts "print".
  w.key("insertText").string(it.items[4].u ? it.items[4].items[0].s : label);
  w.key("kind");
  write_opt_u32(w, it.items[1]);
  w.key("label").string(label).key("sortText");
  // With fan_out, sort text "b" becomes "0b", and an item labelled "print" without one gets
  // "0print". In plain text order these come ahead of entries that start with a later character.
  // Without fan_out the guest's value is sent as it is, null included.
  if (fan_out)
    w.string("0" + (it.items[5].u ? it.items[5].items[0].s : label));
  else
    write_opt_string(w, it.items[5]);
  w.end_object();
}
// wasm_provide_completion_all writes this same frame by hand because its items arrive one
// extension at a time, so a change to the keys here must be repeated there.
void write_completion_list(json::Writer& w, std::span<const Value> items, bool incomplete,
                           bool fan_out) {
  w.begin_object().key("items").begin_array();
  for (auto& it : items)
    write_completion_item(w, it, fan_out);
  w.end_array().key("isIncomplete").boolean(incomplete).end_object();
}
// The range is an option in the guest's record, so a hover without one sends null under the key
// instead of leaving it out.
void write_hover(json::Writer& w, const Value& h) {
  w.begin_object().key("contents");
  write_strings(w, h.items[0]);
  w.key("range");
  if (h.items[1].u == 0)
    w.null();
  else
    write_range(w, h.items[1].items[0]);
  w.end_object();
}
// The active indexes are passed on as the guest gave them; they are not compared with the number
// of signatures or parameters.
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
// Item 0 is the range and items 1 to 4 are red, green, blue and alpha. They are read from the last
// to the first so that the keys come out sorted.
void write_color(json::Writer& w, const Value& c) {
  w.begin_object().key("color").begin_object();
  w.key("alpha").floating(c.items[4].f).key("blue").floating(c.items[3].f);
  w.key("green").floating(c.items[2].f).key("red").floating(c.items[1].f);
  w.end_object().key("range");
  write_range(w, c.items[0]);
  w.end_object();
}
// The static holds the type object for the rest of the program, which keeps the returned reference
// valid; it is created on first use.
const wasm::ValType& u32_type() {
  static const auto t = wasm::prim(wasm::TypeKind::u32);
  return *t;
}
// Reads the numbers through list_length and list_element instead of data.items, so the writer does
// not depend on how such a list is stored. The size hint in wasm_provide_semantic_tokens_all uses
// the same helper.
void write_semantic_tokens(json::Writer& w, const Value& t) {
  w.begin_object().key("data").begin_array();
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
void write_inlay_hint(json::Writer& w, const Value& h) {
  w.begin_object().key("kind");
  write_opt_u32(w, h.items[2]);
  w.key("label").string(h.items[1].s);
  w.key("paddingLeft").boolean(h.items[3].u != 0).key("paddingRight").boolean(h.items[4].u != 0);
  w.key("position");
  write_position(w, h.items[0]);
  w.end_object();
}
void write_folding_range(json::Writer& w, const Value& f) {
  w.begin_object().key("endLine").unsigned_int(f.items[1].u).key("kind");
  write_opt_u32(w, f.items[2]);
  w.key("startLine").unsigned_int(f.items[0].u).end_object();
}
// The command object is written even when the guest supplies neither id nor title; both are then
// null inside it.
void write_code_lens(json::Writer& w, const Value& l) {
  w.begin_object().key("command").begin_object().key("id");
  write_opt_string(w, l.items[1]);
  w.key("title");
  write_opt_string(w, l.items[2]);
  w.end_object().key("range");
  write_range(w, l.items[0]);
  w.end_object();
}
// The action's diagnostics and edit are read from the guest but not passed on.
void write_code_action(json::Writer& w, const Value& a) {
  w.begin_object().key("isPreferred").boolean(a.items[3].u != 0).key("kind");
  write_opt_string(w, a.items[1]);
  w.key("title").string(a.items[0].s).end_object();
}

using ItemWriter = void (*)(json::Writer&, const Value&);

// Renders into a buffer reserved for `items` elements of about `per_item` bytes, so large replies
// are not copied again and again while they grow.
template <class F> Reply reply_sized(std::size_t items, std::size_t per_item, F&& render) {
  std::string out;
  out.reserve(64 + items * per_item);
  json::Writer w(out);
  render(w);
  return out;
}

// A rough element size used only for reserving: 50 items reserve 64 + 50 * 160 = 8064 bytes.
// Longer items still fit, since the text can grow.
constexpr std::size_t kItemBytes = 160;

Reply write_list(std::span<const Value> items, ItemWriter item) {
  return reply_sized(items.size(), kItemBytes, [&](json::Writer& w) {
    w.begin_array();
    for (auto& v : items)
      item(w, v);
    w.end_array();
  });
}

// An absent value answers null. The hint is for values with a long inner list: 8000 reserves 64 +
// 1 * (128 + 8000) = 8192 bytes.
Reply write_optional(const std::optional<Value>& v, ItemWriter item, std::size_t size_hint = 0) {
  if (!v)
    return reply_null();
  return reply_sized(1, 128 + size_hint, [&](json::Writer& w) { item(w, *v); });
}

// ---- argument groups ----

struct DocumentArgs {
  std::string uri, language_id;
  std::uint32_t version = 0;
  // The order uri, language id, version is that of the guest's document record and must match
  // params_document, which builds the same record for the commands that address one extension.
  Value value() const {
    return wasm::make_record(
        {wasm::make_string(uri), wasm::make_string(language_id), wasm::make_u32(version)});
  }
};

// The fields are decoded in a fixed order, so a call that lacks several of them reports the uri
// first.
Decoded<DocumentArgs> decode_document(const Call& call) {
  DocumentArgs d;
  d.uri = TARN_TRY(decode_arg_string(call, "uri"));
  d.language_id = TARN_TRY(decode_arg_string(call, "languageId"));
  d.version = TARN_TRY(decode_arg_u32(call, "version"));
  return d;
}

Decoded<Value> decode_position(const Call& call) {
  auto line = TARN_TRY(decode_arg_u32(call, "line"));
  auto character = TARN_TRY(decode_arg_u32(call, "character"));
  return wasm::make_record({wasm::make_u32(line), wasm::make_u32(character)});
}

// Nests four flat arguments into a record of two positions, start before end. The numbers are
// handed on as given; no check is made that the end follows the start.
Decoded<Value> decode_range(const Call& call) {
  auto sl = TARN_TRY(decode_arg_u32(call, "startLine"));
  auto sc = TARN_TRY(decode_arg_u32(call, "startCharacter"));
  auto el = TARN_TRY(decode_arg_u32(call, "endLine"));
  auto ec = TARN_TRY(decode_arg_u32(call, "endCharacter"));
  return wasm::make_record({wasm::make_record({wasm::make_u32(sl), wasm::make_u32(sc)}),
                            wasm::make_record({wasm::make_u32(el), wasm::make_u32(ec)})});
}

// `positions`: an array of [line, character] pairs of unsigned 32-bit integers.
Decoded<std::vector<std::pair<std::uint32_t, std::uint32_t>>> decode_positions(const Call& call) {
  using Positions = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // [[3,5],[4,0]] gives the pairs (3,5) and (4,0), and an empty array gives an empty list. One bad
  // element fails the whole argument, so a guest never sees a shortened list whose entries no
  // longer match the request.
  return decode_arg_with<Positions>(
      call, "positions", [](const json::Value& v) -> std::expected<Positions, std::string> {
        if (!v.is_array())
          return std::unexpected(json::invalid_type(v, "a sequence"));
        Positions out;
        out.reserve(v.size());
        for (auto& e : v) {
          if (!e.is_array())
            return std::unexpected(json::invalid_type(e, "a tuple of size 2"));
          // The length is checked before e[0] and e[1] are read; three numbers are refused just
          // like one.
          if (e.size() != 2)
            return std::unexpected(json::invalid_length(e.size(), "a tuple of size 2"));
          // The upper bound is what makes the casts below lossless: 4294967296 is refused instead
          // of becoming 0.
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

// Gives the same record as DocumentArgs::value, but from the decoded params object of the commands
// that address one extension.
Value params_document(const WasmProviderParams& p) {
  return wasm::make_record(
      {wasm::make_string(p.uri), wasm::make_string(p.language_id), wasm::make_u32(p.version)});
}
Value params_position(const WasmProviderParams& p) {
  return wasm::make_record({wasm::make_u32(p.line), wasm::make_u32(p.character)});
}

// ---- the fan-out frame ----

// Asks every loaded extension in visiting order. `on_answer` gets the extension's answer and
// gives true to stop (first-answer rule). A failed call is logged with `failure_prefix` + id +
// ": " + the runtime's text when a prefix is given, and skipped.
template <class OnAnswer>
void fan_out(WasmExtensionRuntime& rt, std::string_view export_name, const std::vector<Value>& args,
             const char* failure_prefix, OnAnswer&& on_answer) {
  // The name is resolved once for all extensions, ahead of the session, so the search is not
  // repeated inside the loop.
  const std::size_t index = export_index(export_name);
  // The session lasts for the whole loop, so the list cannot change between two guests, and loads
  // and syncs wait until the last one has answered. on_answer runs inside it and must not call
  // runtime methods that take the lock.
  auto session = rt.session();
  for (auto& ext : session.extensions()) {
    auto answer = call_export(ext, index, args);
    if (!answer) {
      if (failure_prefix)
        log::warn(kTarget, "{}{}: {}", failure_prefix, ext.id, describe(answer.error()));
      continue;
    }
    // The answer is moved into the callback, which may keep parts of it; the loop does not look at
    // it again.
    if (on_answer(ext, std::move(*answer)))
      break;
  }
}

// Concatenation rule: the list answers in visiting order, as one array. Each answer is written
// out as it arrives and then released, so one extension's lifted answer is held at a time.
Reply concatenate(WasmExtensionRuntime& rt, std::string_view export_name,
                  const std::vector<Value>& args, const char* failure_prefix, ItemWriter item) {
  // The brackets are written around the whole fan-out, so the reply is [] when nothing is loaded,
  // when every call fails, or when every list is empty. Callers get an array and never null.
  std::string out;
  json::Writer w(out);
  w.begin_array();
  fan_out(rt, export_name, args, failure_prefix, [&](LoadedWasmExtension&, Value&& list) {
    out.reserve(out.size() + list.items.size() * kItemBytes);
    for (auto& v : list.items)
      item(w, v);
    // False asks for the next extension; this rule never stops early.
    return false;
  });
  w.end_array();
  return out;
}

// First-answer rule over an option result: the first present payload that `counts`.
template <class Counts>
std::optional<Value> first_present(WasmExtensionRuntime& rt, std::string_view export_name,
                                   const std::vector<Value>& args, const char* failure_prefix,
                                   Counts&& counts) {
  std::optional<Value> chosen;
  fan_out(rt, export_name, args, failure_prefix, [&](LoadedWasmExtension&, Value&& option) {
    // The tag must be tested first, because an absent option has no items[0] to show to counts. A
    // payload that counts rejects is treated like an absent one, and the next extension is asked.
    if (option.u == 0 || !counts(option.items[0]))
      return false;
    chosen = std::move(option.items[0]);
    return true;
  });
  return chosen;
}

// First-answer rule over a list result: the first non-empty list.
std::vector<Value> first_non_empty(WasmExtensionRuntime& rt, std::string_view export_name,
                                   const std::vector<Value>& args, const char* failure_prefix) {
  // An empty list means that the extension has nothing to offer, so the next one is asked. When no
  // list has items, the result stays empty and write_list turns it into [].
  std::vector<Value> chosen;
  fan_out(rt, export_name, args, failure_prefix, [&](LoadedWasmExtension&, Value&& list) {
    if (list.items.empty())
      return false;
    chosen = std::move(list.items);
    return true;
  });
  return chosen;
}

// A macro and not a function because TARN_TRY has to return from the handler itself. It is used
// after the arguments are decoded, so a bad argument is reported first.
#define TARN_RUNTIME(call) TARN_TRY(call.state<WasmExtensionRuntime>("state"))

// Commands of a document and a position whose answers concatenate.
template <const char* Export, const char* FailurePrefix, ItemWriter Item>
Reply document_position_concat(Call& call) {
  // The arguments are built once and shared by all extensions, since fan_out takes them by const
  // reference.
  auto doc = TARN_TRY(decode_document(call));
  auto pos = TARN_TRY(decode_position(call));
  auto rt = TARN_RUNTIME(call);
  return concatenate(*rt, Export, {doc.value(), std::move(pos)}, FailurePrefix, Item);
}

// Commands of a document alone whose answers concatenate.
template <const char* Export, const char* FailurePrefix, ItemWriter Item>
Reply document_concat(Call& call) {
  auto doc = TARN_TRY(decode_document(call));
  auto rt = TARN_RUNTIME(call);
  return concatenate(*rt, Export, {doc.value()}, FailurePrefix, Item);
}

// Commands of a document and a range whose answers concatenate; code actions get an empty
// diagnostics list as well.
template <const char* Export, ItemWriter Item, bool WithDiagnostics>
Reply document_range_concat(Call& call) {
  auto doc = TARN_TRY(decode_document(call));
  auto range = TARN_TRY(decode_range(call));
  auto rt = TARN_RUNTIME(call);
  std::vector<Value> args{doc.value(), std::move(range)};
  if (WithDiagnostics)
    args.push_back(wasm::make_list({}));
  return concatenate(*rt, Export, args, nullptr, Item);
}

// Named arrays are needed because a string literal cannot be a template argument. The handler
// templates take their addresses, so each name here gives an instantiation of its own.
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
// A null prefix makes fan_out skip a failed call without logging it. It has a name so that it can
// stand as a template argument where the other prefixes do.
constexpr const char* kSilent = nullptr;

// Sends only the query and no document, which is why it does not use the document templates above.
Reply wasm_provide_workspace_symbols_all(Call& call) {
  auto query = TARN_TRY(decode_arg_string(call, "query"));
  auto rt = TARN_RUNTIME(call);
  return concatenate(*rt, "provide-workspace-symbols", {wasm::make_string(query)}, kSilent,
                     write_symbol);
}

// Offers the command to every extension, not just to the one that declared it. Only successes
// reach the reply, paired with the extension's id, so an empty array means that no extension
// carried it out.
Reply wasm_execute_command_all(Call& call) {
  auto command_id = TARN_TRY(decode_arg_string(call, "commandId"));
  auto args = TARN_TRY(decode_arg_string(call, "args"));
  auto rt = TARN_RUNTIME(call);
  std::vector<std::pair<std::string, std::string>> results;
  fan_out(*rt, "execute-command", {wasm::make_string(command_id), wasm::make_string(args)},
          "[wasm] execute_command trap from ", [&](LoadedWasmExtension& ext, Value&& r) {
            // Here the tag tells ok (0) from an error returned by the guest, and items[0] holds
            // the text in either case. A trap never gets this far: fan_out logs it with the prefix
            // above.
            if (r.u == 0)
              results.emplace_back(ext.id, std::move(r.items[0].s));
            else
              log::warn(kTarget, "[wasm] execute_command error from {}: {}", ext.id, r.items[0].s);
            return false;
          });
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (auto& [id, result] : results)
      w.begin_object().key("extensionId").string(id).key("result").string(result).end_object();
    w.end_array();
  });
}

Reply wasm_provide_hover_all(Call& call) {
  auto doc = TARN_TRY(decode_document(call));
  auto pos = TARN_TRY(decode_position(call));
  auto rt = TARN_RUNTIME(call);
  // Items[0] of a hover is its list of contents. A hover that is present but has no contents is
  // passed over, so it cannot hide a useful answer from a later extension.
  auto hover =
      first_present(*rt, "provide-hover", {doc.value(), std::move(pos)}, "WASM hover error from ",
                    [](const Value& h) { return !h.items[0].items.empty(); });
  return write_optional(hover, write_hover);
}

Reply wasm_provide_completion_all(Call& call) {
  auto doc = TARN_TRY(decode_document(call));
  auto pos = TARN_TRY(decode_position(call));
  auto rt = TARN_RUNTIME(call);
  // The items of the present answers, written out as each arrives; null when there is none.
  std::string out;
  json::Writer w(out);
  // The frame is opened before it is known whether any item will come. If the count is still 0 at
  // the end, the unfinished text is dropped and null is sent; otherwise the last line closes the
  // frame.
  w.begin_object().key("items").begin_array();
  std::size_t count = 0;
  bool incomplete = false;
  fan_out(*rt, "provide-completion", {doc.value(), std::move(pos)}, "WASM completion error from ",
          [&](LoadedWasmExtension&, Value&& option) {
            if (option.u == 0)
              return false;
            const Value& list = option.items[0];
            // One incomplete list makes the merged list incomplete: false, true, false gives true.
            // A list without items still contributes its flag, provided another extension supplies
            // items.
            incomplete = incomplete || list.items[1].u != 0;
            out.reserve(out.size() + list.items[0].items.size() * kItemBytes);
            for (auto& it : list.items[0].items)
              write_completion_item(w, it, true);
            count += list.items[0].items.size();
            return false;
          });
  if (count == 0)
    return reply_null();
  w.end_array().key("isIncomplete").boolean(incomplete).end_object();
  return out;
}

Reply wasm_provide_signature_help_all(Call& call) {
  auto doc = TARN_TRY(decode_document(call));
  auto pos = TARN_TRY(decode_position(call));
  auto rt = TARN_RUNTIME(call);
  // Accepts any present answer, even one without signatures, where the hover command asks on.
  auto help = first_present(*rt, "provide-signature-help", {doc.value(), std::move(pos)}, kSilent,
                            [](const Value&) { return true; });
  return write_optional(help, write_signature_help);
}

// Uses the edits of one extension only. Two formatters would each compute their edits against the
// same original text, so their lists could not simply be joined.
Reply wasm_provide_formatting_all(Call& call) {
  auto doc = TARN_TRY(decode_document(call));
  auto tab_size = TARN_TRY(decode_arg_u32(call, "tabSize"));
  auto insert_spaces = TARN_TRY(decode_arg_bool(call, "insertSpaces"));
  auto rt = TARN_RUNTIME(call);
  auto edits =
      first_non_empty(*rt, "provide-formatting",
                      {doc.value(), wasm::make_u32(tab_size), wasm::make_bool(insert_spaces)},
                      "WASM formatting error from ");
  return write_list(edits, write_text_edit);
}

// Follows the rule of wasm_provide_formatting_all, with the range as an extra argument in second
// place, but a failing extension leaves no log entry.
Reply wasm_provide_range_formatting_all(Call& call) {
  auto doc = TARN_TRY(decode_document(call));
  auto range = TARN_TRY(decode_range(call));
  auto tab_size = TARN_TRY(decode_arg_u32(call, "tabSize"));
  auto insert_spaces = TARN_TRY(decode_arg_bool(call, "insertSpaces"));
  auto rt = TARN_RUNTIME(call);
  auto edits = first_non_empty(
      *rt, "provide-range-formatting",
      {doc.value(), std::move(range), wasm::make_u32(tab_size), wasm::make_bool(insert_spaces)},
      kSilent);
  return write_list(edits, write_text_edit);
}

Reply wasm_provide_rename_all(Call& call) {
  auto doc = TARN_TRY(decode_document(call));
  auto pos = TARN_TRY(decode_position(call));
  auto new_name = TARN_TRY(decode_arg_string(call, "newName"));
  auto rt = TARN_RUNTIME(call);
  // The first extension that returns an edit settles the rename, even if the edit lists no
  // documents; null means that none returned one.
  auto edit = first_present(*rt, "provide-rename",
                            {doc.value(), std::move(pos), wasm::make_string(new_name)}, kSilent,
                            [](const Value&) { return true; });
  return write_optional(edit, write_workspace_edit);
}

Reply wasm_provide_selection_ranges_all(Call& call) {
  auto doc = TARN_TRY(decode_document(call));
  auto positions = TARN_TRY(decode_positions(call));
  auto rt = TARN_RUNTIME(call);
  // All positions go to a guest in a single call, as a list of line and character records in the
  // order the caller sent them.
  std::vector<Value> list;
  list.reserve(positions.size());
  for (auto [line, character] : positions)
    list.push_back(wasm::make_record({wasm::make_u32(line), wasm::make_u32(character)}));
  return concatenate(*rt, "provide-selection-ranges",
                     {doc.value(), wasm::make_list(std::move(list))}, kSilent,
                     write_selection_range);
}

Reply wasm_provide_semantic_tokens_all(Call& call) {
  auto doc = TARN_TRY(decode_document(call));
  auto rt = TARN_RUNTIME(call);
  // The hint passed on below covers the numbers alone: 10000 of them add 80000 bytes to the
  // reserve. It is computed only when tokens is present.
  auto tokens = first_present(*rt, "provide-semantic-tokens", {doc.value()}, kSilent,
                              [](const Value&) { return true; });
  // About eight bytes per data element ("1234567,").
  return write_optional(tokens, write_semantic_tokens,
                        tokens ? wasm::list_length(u32_type(), tokens->items[0]) * 8 : 0);
}

// ---- single-extension commands ----

// Calls `export_name` on the extension `id` under the lock: "extension not loaded: <id>", or
// `failure` + the runtime's text when the call fails.
std::expected<Value, std::string> call_one(WasmExtensionRuntime& rt, const std::string& id,
                                           std::string_view export_name,
                                           const std::vector<Value>& args,
                                           std::string_view failure) {
  // The session lives until the function returns, so ext stays valid during the guest call. The
  // answer is moved out, and callers write their JSON after the lock is gone.
  auto session = rt.session();
  auto* ext = session.find(id);
  if (!ext)
    return std::unexpected("extension not loaded: " + id);
  auto r = call_export(*ext, export_index(export_name), args);
  if (!r)
    return std::unexpected(std::string(failure) + describe(r.error()));
  return std::move(*r);
}

// For commands whose params name one extension. A failed call is the command's error here, whereas
// the fan-out commands skip the failing extension and go on.
template <const char* Export, const char* Failure, ItemWriter Item>
Reply single_document_position_list(Call& call) {
  auto p = TARN_TRY(decode_arg_wasm_provider_params(call, "params"));
  auto rt = TARN_RUNTIME(call);
  auto list = TARN_TRY(
      call_one(*rt, p.extension_id, Export, {params_document(p), params_position(p)}, Failure));
  return write_list(list.items, Item);
}

constexpr char kDefinitionFailed[] = "definition call failed: ";
constexpr char kReferencesFailed[] = "references call failed: ";

// Not an instance of the template above, since this export takes the document alone and no
// position.
Reply wasm_provide_document_symbols(Call& call) {
  auto p = TARN_TRY(decode_arg_wasm_provider_params(call, "params"));
  auto rt = TARN_RUNTIME(call);
  auto list = TARN_TRY(call_one(*rt, p.extension_id, kDocumentSymbols, {params_document(p)},
                                "document symbols call failed: "));
  return write_list(list.items, write_symbol);
}

Reply wasm_provide_hover(Call& call) {
  auto p = TARN_TRY(decode_arg_wasm_provider_params(call, "params"));
  auto rt = TARN_RUNTIME(call);
  auto option = TARN_TRY(call_one(*rt, p.extension_id, "provide-hover",
                                  {params_document(p), params_position(p)}, "hover call failed: "));
  // Only an absent hover gives null. One with empty contents is sent as it is, unlike in
  // wasm_provide_hover_all, because there is no other extension to ask.
  if (option.u == 0)
    return reply_null();
  return reply_with([&](json::Writer& w) { write_hover(w, option.items[0]); });
}

// tabSize and insertSpaces are arguments beside "params", not members of it.
Reply wasm_provide_formatting(Call& call) {
  auto p = TARN_TRY(decode_arg_wasm_provider_params(call, "params"));
  auto tab_size = TARN_TRY(decode_arg_u32(call, "tabSize"));
  auto insert_spaces = TARN_TRY(decode_arg_bool(call, "insertSpaces"));
  auto rt = TARN_RUNTIME(call);
  auto list = TARN_TRY(
      call_one(*rt, p.extension_id, "provide-formatting",
               {params_document(p), wasm::make_u32(tab_size), wasm::make_bool(insert_spaces)},
               "formatting call failed: "));
  return write_list(list.items, write_text_edit);
}

Reply wasm_provide_completion(Call& call) {
  auto p = TARN_TRY(decode_arg_wasm_provider_params(call, "params"));
  auto rt = TARN_RUNTIME(call);
  auto option =
      TARN_TRY(call_one(*rt, p.extension_id, "provide-completion",
                        {params_document(p), params_position(p)}, "completion call failed: "));
  // A present list without items is still sent as a list, whereas wasm_provide_completion_all
  // answers null when no items come. The final false keeps the guest's own sort text.
  if (option.u == 0)
    return reply_null();
  const Value& list = option.items[0];
  return reply_with([&](json::Writer& w) {
    write_completion_list(w, list.items[0].items, list.items[1].u != 0, false);
  });
}

// Runs all the getters in one session and lets each fail by itself, so a broken getter costs one
// field and not the whole reply. Only an id that is not loaded is an error.
Reply wasm_get_extension_metadata(Call& call) {
  auto id = TARN_TRY(decode_arg_string(call, "extensionId"));
  auto rt = TARN_RUNTIME(call);
  // Getters in call order; a failed one leaves its default (empty text, list or none).
  static constexpr std::array<std::string_view, 8> kGetters = {
      "get-name",      "get-display-name",          "get-version",
      "get-publisher", "get-activation-events",     "get-commands",
      "get-languages", "get-semantic-tokens-legend"};
  // The slots follow kGetters: 0 name, 1 display name, 2 version, 3 publisher, 4 activation
  // events, 5 commands, 6 languages, 7 legend. The code below reads them by number, so reordering
  // the names means changing those reads.
  std::array<std::optional<Value>, 8> got;
  {
    // The enclosing block ends the session before the JSON is written; got keeps the answers, so
    // rendering needs no lock.
    auto session = rt->session();
    auto* ext = session.find(id);
    if (!ext)
      return std::unexpected("extension not loaded: " + id);
    for (std::size_t k = 0; k < kGetters.size(); ++k)
      if (auto r = call_export(*ext, export_index(kGetters[k]), {}))
        got[k] = std::move(*r);
  }
  // Not `got[k] ? got[k]->s : ""`: that makes a temporary string the view would outlive.
  auto text = [&](std::size_t k) -> std::string_view {
    if (got[k])
      return got[k]->s;
    return {};
  };
  auto strings = [&](json::Writer& w, std::size_t k) {
    w.begin_array();
    if (got[k])
      for (auto& s : got[k]->items)
        w.string(s.s);
    w.end_array();
  };
  return reply_with([&](json::Writer& w) {
    w.begin_object().key("activationEvents");
    strings(w, 4);
    w.key("commands").begin_array();
    if (got[5])
      for (auto& c : got[5]->items)
        w.begin_object()
            .key("id")
            .string(c.items[0].s)
            .key("title")
            .string(c.items[1].s)
            .end_object();
    w.end_array();
    // The id is the one the caller asked for, not something the guest reports.
    w.key("displayName").string(text(1)).key("id").string(id).key("languages");
    strings(w, 6);
    w.key("name").string(text(0)).key("publisher").string(text(3));
    w.key("semanticTokensLegend");
    // Two tests for two cases: got[7] says that the call worked, and tag 1 says that the guest has
    // a legend at all. Either one missing gives null. The legend holds token types first and
    // modifiers second.
    if (got[7] && got[7]->u == 1) {
      const Value& legend = got[7]->items[0];
      w.begin_object().key("tokenModifiers");
      write_strings(w, legend.items[1]);
      w.key("tokenTypes");
      write_strings(w, legend.items[0]);
      w.end_object();
    } else {
      w.null();
    }
    w.key("version").string(text(2)).end_object();
  });
}

// ---- document, folder and event forwarding ----

Reply wasm_sync_document(Call& call) {
  // Only stores the text and calls no event export. Guests hear of the change through the separate
  // event commands, which carry no text themselves.
  auto uri = TARN_TRY(decode_arg_string(call, "uri"));
  auto language_id = TARN_TRY(decode_arg_string(call, "languageId"));
  auto text = TARN_TRY(decode_arg_string(call, "text"));
  auto rt = TARN_RUNTIME(call);
  rt->sync_document(uri, language_id, text);
  return reply_null();
}

Reply wasm_close_document(Call& call) {
  // Drops the stored text only; the on-document-closed event is a command of its own.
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

// Calls an event export on every loaded extension; failures are dropped without a record.
void forward_event(WasmExtensionRuntime& rt, std::string_view export_name,
                   const std::vector<Value>& args) {
  // False keeps the loop going, so every extension hears of the event whatever the ones before it
  // did.
  fan_out(rt, export_name, args, kSilent, [](LoadedWasmExtension&, Value&&) { return false; });
}

// Sends the document's uri, language and version and no more. One template serves the opened and
// closed events because their exports take the same single argument.
template <const char* Export> Reply document_event(Call& call) {
  auto doc = TARN_TRY(decode_document(call));
  auto rt = TARN_RUNTIME(call);
  forward_event(*rt, Export, {doc.value()});
  return reply_null();
}

constexpr char kOpened[] = "on-document-opened";
constexpr char kClosed[] = "on-document-closed";

Reply wasm_on_document_changed(Call& call) {
  auto doc = TARN_TRY(decode_document(call));
  auto rt = TARN_RUNTIME(call);
  // The list of changes is sent empty, so a guest learns that the document changed but not how.
  // The new text has to be synced beforehand if the guest is to read it while handling the event.
  forward_event(*rt, "on-document-changed", {doc.value(), wasm::make_list({})});
  return reply_null();
}

Reply wasm_on_document_saved(Call& call) {
  auto doc = TARN_TRY(decode_document(call));
  // Handed to the guest as a plain number; its range is not checked here beyond 32 bits.
  auto reason = TARN_TRY(decode_arg_u32(call, "reason"));
  auto rt = TARN_RUNTIME(call);
  forward_event(*rt, "on-document-saved", {doc.value(), wasm::make_u32(reason)});
  return reply_null();
}

Reply wasm_on_configuration_changed(Call& call) {
  auto section = TARN_TRY(decode_arg_string(call, "section"));
  auto rt = TARN_RUNTIME(call);
  forward_event(*rt, "on-configuration-changed", {wasm::make_string(section)});
  return reply_null();
}

Reply wasm_on_active_editor_changed(Call& call) {
  auto uri = TARN_TRY(decode_arg_opt_string(call, "uri"));
  auto rt = TARN_RUNTIME(call);
  // Written out instead of using forward_event, because each extension's host state has to change
  // right before its own call.
  const std::size_t index = export_index("on-active-editor-changed");
  const std::vector<Value> args{uri ? wasm::make_some(wasm::make_string(*uri)) : wasm::make_none()};
  auto session = rt->session();
  for (auto& ext : session.extensions()) {
    // Set before the call so that a host function used by the guest's handler already sees the new
    // editor. It stays set when the call fails. An absent uri means no active editor and reaches
    // the guest as none.
    wit::host_state(*ext.store).active_editor_uri = uri;
    (void)call_export(ext, index, args);
  }
  return reply_null();
}

} // namespace

// Runs the runtime's setup while commands are being registered. A failure ends the process with
// exit code 1, so the lines after the test can rely on a working runtime.
void register_extension_wasm(CommandTable& table, App& app) {
  auto rt = WasmExtensionRuntime::create();
  if (!rt) {
    // _Exit runs no destructors or exit handlers and need not flush the streams, so pending output
    // is flushed by hand here and after the message.
    std::fflush(stdout);
    std::fprintf(stderr, "tarn: fatal: failed to initialize WASM runtime: %s\n",
                 rt.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // One object goes in under two types: as WasmExtensionLoader, which the platform bootstrap looks
  // up, and as WasmExtensionRuntime, which the handlers here fetch. The first line copies the
  // pointer and the second moves it away, so they cannot be swapped.
  app.states().manage<extension_host::WasmExtensionLoader>(*rt);
  app.states().manage(std::move(*rt));
  table.async("wasm_load_extension", wasm_load_extension);
  table.async("wasm_unload_extension", wasm_unload_extension);
  table.async("wasm_list_extensions", wasm_list_extensions);

  // Commands ending in _all ask the loaded extensions in turn; the wasm_provide_ commands without
  // that ending ask the one extension named in their params.
  table.async("wasm_execute_command_all", wasm_execute_command_all);
  // A failing extension is logged for definitions, while the three commands that follow use
  // kSilent and skip it without a trace.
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
  // The event commands answer null even when a guest fails, so their callers cannot learn of a
  // failure from the reply.
  table.async("wasm_on_document_opened", document_event<kOpened>);
  table.async("wasm_on_document_closed", document_event<kClosed>);
  table.async("wasm_on_document_changed", wasm_on_document_changed);
  table.async("wasm_on_document_saved", wasm_on_document_saved);
  table.async("wasm_on_configuration_changed", wasm_on_configuration_changed);
  table.async("wasm_on_active_editor_changed", wasm_on_active_editor_changed);
}

} // namespace tarn::app::commands
