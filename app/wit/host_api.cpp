/*
 * Binds the functions the world declares for host-api to host code and registers them with a wasm
 * linker. Small getters, setters and fixed answers are lambdas here over WasmHostState; the other
 * groups' tables are gathered beside them, and a lookup by name takes the first table with an
 * entry. host_imports walks the declared functions, pairing each with its host code or with a stub
 * built on placeholder, and add_to_linker wraps each pair so that two host exception types become
 * wasm errors. Tables and import list are statics built on first use, so the pointers between them
 * stay valid across calls.
 */
#include "wit/host_api.hpp"

#include <map>
#include <stdexcept>
#include <string>

#include "tarn/wasm/extension_api.hpp"
#include "tarn/wasm/wit.hpp"

namespace tarn::app::wit {
namespace {

using wasm::Value;
using Args = std::vector<Value>;

// The answer for functions that return no value; placeholder uses it too when the type is null.
Value nothing() {
  return Value{};
}
// A result in its ok case: `u` stays 0, where the err case built in placeholder sets it to 1, and
// `items` holds the payload. Without `v` the items stay empty, for a result whose ok side carries
// nothing.
Value ok(std::optional<Value> v = std::nullopt) {
  Value r;
  if (v)
    r.items.push_back(std::move(*v));
  return r;
}
Value u64(std::uint64_t x) {
  Value v;
  v.u = x;
  return v;
}
// Null becomes none, while a pointer to an empty string becomes some(""), so the guest can tell an
// unset value from an empty one.
Value opt_string(const std::string* s) {
  return s ? wasm::make_some(wasm::make_string(*s)) : wasm::make_none();
}
Value opt_string(const std::optional<std::string>& s) {
  return opt_string(s ? &*s : nullptr);
}
Value string_list(const std::vector<std::string>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (auto& s : items)
    out.push_back(wasm::make_string(s));
  return wasm::make_list(std::move(out));
}
// Null when the key is absent. The pointer refers into `m`, so it has to be used before that entry
// is erased.
const std::string* find(const std::unordered_map<std::string, std::string>& m,
                        const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Host code that exists already, by function name. Functions sharing one implementation point at
// the same object.
const HostCodeTable& implemented() {
  // These six read neither the state nor the arguments, which is why one object can stand for
  // several names whose answers have the same shape.
  static const HostCode take_text = [](WasmHostState&, Args&) { return nothing(); };
  static const HostCode answer_false = [](WasmHostState&, Args&) { return wasm::make_bool(false); };
  static const HostCode watcher = [](WasmHostState&, Args&) { return ok(u64(0)); };
  static const HostCode no_ranges = [](WasmHostState&, Args&) { return wasm::make_list({}); };
  static const HostCode take_handle = [](WasmHostState&, Args&) { return nothing(); };
  static const HostCode handle_ok = [](WasmHostState&, Args&) { return ok(); };

  // Arguments are read by position with no size check, so the indexes in these lambdas must follow
  // the parameter order that the world declares for the function.
  static const HostCode log_info = [](WasmHostState& h, Args& a) {
    h.log_info(a[0].s);
    return nothing();
  };
  static const HostCode log_warn = [](WasmHostState& h, Args& a) {
    h.log_warn(a[0].s);
    return nothing();
  };
  static const HostCode log_error = [](WasmHostState& h, Args& a) {
    h.log_error(a[0].s);
    return nothing();
  };
  static const HostCode workspace_folders = [](WasmHostState& h, Args&) {
    return string_list(h.workspace_folders);
  };
  static const HostCode workspace_name = [](WasmHostState& h, Args&) {
    return opt_string(h.workspace_name);
  };
  // A missing section and a missing key both answer none; a key set to an empty string answers
  // some("").
  static const HostCode get_configuration = [](WasmHostState& h, Args& a) {
    auto section = h.configuration.find(a[0].s);
    if (section == h.configuration.end())
      return wasm::make_none();
    return opt_string(find(section->second, a[1].s));
  };
  // Answers key and value pairs as two-field records. An unknown section gives the same empty list
  // as a section without keys, and the pairs come in the map's own iteration order, which is not
  // sorted.
  static const HostCode get_configuration_section = [](WasmHostState& h, Args& a) {
    std::vector<Value> pairs;
    if (auto section = h.configuration.find(a[0].s); section != h.configuration.end())
      for (auto& [k, v] : section->second)
        pairs.push_back(wasm::make_record({wasm::make_string(k), wasm::make_string(v)}));
    return wasm::make_list(std::move(pairs));
  };
  static const HostCode update_configuration = [](WasmHostState& h, Args& a) {
    // operator[] creates the section and the key when they are absent and overwrites an earlier
    // value otherwise, so this step has no failing case to report. The strings are moved out of
    // the arguments, which are not read again.
    h.configuration[std::move(a[0].s)][std::move(a[1].s)] = std::move(a[2].s);
    return ok();
  };
  // None means the URI has no entry in `documents`; an entry with no text still answers some("").
  static const HostCode document_text = [](WasmHostState& h, Args& a) {
    auto it = h.documents.find(a[0].s);
    return it == h.documents.end() ? wasm::make_none()
                                   : wasm::make_some(wasm::make_string(it->second.text));
  };
  static const HostCode document_language = [](WasmHostState& h, Args& a) {
    auto it = h.documents.find(a[0].s);
    return it == h.documents.end() ? wasm::make_none()
                                   : wasm::make_some(wasm::make_string(it->second.language_id));
  };
  static const HostCode open_document_uris = [](WasmHostState& h, Args&) {
    std::vector<Value> uris;
    for (auto& [uri, _] : h.documents)
      uris.push_back(wasm::make_string(uri));
    return wasm::make_list(std::move(uris));
  };
  static const HostCode active_editor_uri = [](WasmHostState& h, Args&) {
    return opt_string(h.active_editor_uri);
  };
  static const HostCode extension_id = [](WasmHostState& h, Args&) {
    return wasm::make_string(h.extension_id);
  };
  static const HostCode extension_path = [](WasmHostState& h, Args&) {
    return wasm::make_string(h.extension_path);
  };
  static const HostCode extension_version = [](WasmHostState& h, Args&) {
    return wasm::make_string(h.extension_version);
  };
  static const HostCode global_storage_path = [](WasmHostState& h, Args&) {
    return wasm::make_string(h.global_storage_dir());
  };
  static const HostCode workspace_storage_path = [](WasmHostState& h, Args&) {
    return wasm::make_string(h.workspace_storage_dir());
  };
  static const HostCode log_path = [](WasmHostState& h, Args&) {
    return wasm::make_string(h.log_dir());
  };

  // The values are addresses of the function-local statics above, which is what lets the table
  // outlive this call.
  static const std::map<std::string_view, const HostCode*> table = {
      {"log-info", &log_info},
      {"log-warn", &log_warn},
      {"log-error", &log_error},
      {"get-workspace-folders", &workspace_folders},
      {"get-workspace-name", &workspace_name},
      {"get-configuration", &get_configuration},
      {"get-configuration-section", &get_configuration_section},
      {"update-configuration", &update_configuration},
      {"get-document-text", &document_text},
      {"get-document-language", &document_language},
      {"get-all-open-document-uris", &open_document_uris},
      {"get-active-text-editor-uri", &active_editor_uri},
      {"get-extension-id", &extension_id},
      {"get-extension-path", &extension_path},
      {"get-extension-version", &extension_version},
      {"get-extension-global-storage-path", &global_storage_path},
      {"get-extension-workspace-storage-path", &workspace_storage_path},
      {"get-extension-log-path", &log_path},
      // Shared entries.
      {"register-command", &take_text},
      {"register-text-editor-command", &take_text},
      {"unregister-command", &take_text},
      {"show-text-document", &take_text},
      {"get-document-is-dirty", &answer_false},
      {"is-extension-active", &answer_false},
      {"create-file-system-watcher", &watcher},
      {"watch-files", &watcher},
      {"get-active-text-editor-selections", &no_ranges},
      {"get-active-text-editor-visible-ranges", &no_ranges},
      {"scm-dispose-resource-group", &take_handle},
      {"unwatch-files", &take_handle},
      {"terminate-task-execution", &handle_ok},
      {"stop-debug-session", &handle_ok},
  };
  return table;
}

// Every table of host code by name: the runtime's own, then the groups in files of their own. Each
// function name must appear in exactly one of them.
struct NamedTable {
  std::string_view owner;
  HostCodeTable code;
};
// Built once, in this order: the runtime's table, the groups that fill a table, the groups that
// hand over a list, then the files. The order matters because host_code_of stops at the first
// match, so a name in both "runtime" and a later group resolves to the runtime's code.
const std::vector<NamedTable>& code_tables() {
  static const std::vector<NamedTable> tables = [] {
    std::vector<NamedTable> out;
    out.push_back({"runtime", implemented()});
    const std::pair<std::string_view, void (*)(HostCodeTable&)> adders[] = {
        {"source-control", add_source_control_host_code},
        {"identity", add_identity_host_code},
        {"storage", add_storage_host_code},
        {"notebooks", add_notebook_host_code},
        {"tests", add_test_host_code},
        {"watchers-telemetry", add_watcher_telemetry_host_code},
        {"messages", add_message_host_code},
        {"editors", add_editor_host_code},
        {"diagnostics", add_diagnostic_host_code},
        {"file-events-state", add_file_event_state_host_code},
    };
    for (auto [owner, add] : adders) {
      // Each group fills a fresh table instead of a shared one. Adders may use insert_or_assign,
      // as the diagnostics group does, and in a shared table that would overwrite another group's
      // entry and hide the clash from host_code_owners.
      HostCodeTable t;
      add(t);
      out.push_back({owner, std::move(t)});
    }
    const std::pair<std::string_view, const HostCodeList& (*)()> lists[] = {
        {"window", window_host_code},           {"progress-scm", progress_scm_host_code},
        {"tasks-debug", tasks_debug_host_code}, {"env", env_host_code},
        {"commands", commands_host_code},       {"editor", editor_host_code},
        {"decorations", decorations_host_code}, {"languages", languages_host_code},
    };
    for (auto [owner, list] : lists) {
      HostCodeTable t;
      for (auto& [name, code] : list())
        t.emplace(name, code);
      out.push_back({owner, std::move(t)});
    }
    HostCodeTable files;
    // File host code is offered as a lookup, not a table, so its entries are found by asking for
    // each function name of the world. The keys are views of the world's own names.
    for (auto& [name, type] : wasm::extension_world().interfaces.at("host-api").functions)
      if (const HostCode* code = file_host_code(name))
        files.emplace(name, code);
    out.push_back({"files", std::move(files)});
    return out;
  }();
  return tables;
}

} // namespace

// Recurses through records and tuples with the same `name`, so a result nested in a field still
// names the function called. For a function `f` returning a record of a result and a number, the
// answer is a record of err "not implemented: f" and 0.
Value placeholder(std::string_view name, const wasm::ValType* type) {
  if (!type)
    return nothing();
  using wasm::TypeKind;
  switch (type->kind) {
  case TypeKind::result: {
    Value v;
    // 1 selects the err case; the message is its payload.
    v.u = 1;
    v.items.push_back(wasm::make_string("not implemented: " + std::string(name)));
    return v;
  }
  case TypeKind::record:
  case TypeKind::tuple: {
    std::vector<Value> fields;
    for (auto& [_, t] : type->fields)
      fields.push_back(placeholder(name, t.get()));
    return wasm::make_record(std::move(fields));
  }
  default:
    return Value{}; // zero, false, none, "" and the empty list
  }
}

// Visits every table without stopping at a match, so the owners come in table order and the first
// is the one host_code_of uses. Empty when the name would get a stub.
std::vector<std::string_view> host_code_owners(std::string_view name) {
  std::vector<std::string_view> owners;
  for (auto& t : code_tables())
    if (t.code.contains(name))
      owners.push_back(t.owner);
  return owners;
}

const HostCode* host_code_of(std::string_view name) {
  for (auto& t : code_tables())
    if (auto it = t.code.find(name); it != t.code.end())
      return it->second;
  return nullptr;
}

// Built on the first call. If the count check throws, the static stays uninitialized and the next
// call tries again. The entries hold views and pointers into the world's function table, so that
// table must outlive them and stay unchanged.
const std::vector<HostImport>& host_imports() {
  static const std::vector<HostImport> imports = [] {
    auto& iface = wasm::extension_world().interfaces.at("host-api");
    // Checked before anything is built, so a change to the world's function list has to come with
    // a change to kHostFunctionCount.
    if (iface.functions.size() != kHostFunctionCount)
      throw std::logic_error("the world's host-api does not declare 161 functions");
    // Stubs live as long as the table; one per function so each names itself.
    static std::vector<std::unique_ptr<HostCode>> stubs;
    std::vector<HostImport> out;
    for (auto& [name, type] : iface.functions) {
      if (const HostCode* code = host_code_of(name)) {
        out.push_back({name, &type, code, false});
        continue;
      }
      // Null when the function returns nothing; placeholder then answers an empty value.
      const wasm::ValType* result = type.result.get();
      std::string_view fn = name;
      // Each stub is allocated on its own because `out` keeps its raw address: the vector may
      // reallocate as it grows, but that moves only the unique_ptrs, not the HostCode objects.
      stubs.push_back(std::make_unique<HostCode>(
          [fn, result](WasmHostState&, Args&) { return placeholder(fn, result); }));
      out.push_back({name, &type, stubs.back().get(), true});
    }
    return out;
  }();
  return imports;
}

// Stops at the first definition that fails and returns its error; what was defined before it stays
// in the linker. The host-api instance is defined before its functions, which are added to it by
// name.
std::expected<void, wasm::WasmError> add_to_linker(wasm::Linker& linker) {
  if (auto r = linker.define_instance(std::string(wasm::kCommonTypesInstance)); !r)
    return r;
  if (auto r = linker.define_instance(std::string(kHostApiInstance)); !r)
    return r;
  for (const HostImport& hi : host_imports()) {
    // Captured by value as a pointer to a static object, so the registered function does not
    // depend on the loop variable. The extension's state is looked up from the store on each call,
    // so one registration can serve different stores.
    const HostCode* code = hi.code;
    wasm::HostFunction fn{*hi.type,
                          [code](wasm::ComponentStore& store, std::vector<Value>& args)
                              -> std::expected<Value, wasm::WasmError> {
                            // Host code reports these two conditions by throwing, and here they
                            // turn into the error side of the call. Errors meant for the guest do
                            // not pass this way: they return as ordinary values, such as a result
                            // in its err case.
                            try {
                              return (*code)(host_state(store), args);
                            } catch (const HostTrap& t) {
                              return std::unexpected(wasm::WasmError::trap_text(t.message));
                            } catch (HostLimit& l) {
                              // Caught by non-const reference so that the error can be moved out;
                              // it reaches the caller as thrown, whereas HostTrap carries only
                              // text and gets wrapped in a trap error.
                              return std::unexpected(std::move(l.error));
                            }
                          }};
    if (auto r = linker.define_function(kHostApiInstance, std::string(hi.name), std::move(fn)); !r)
      return r;
  }
  return {};
}

} // namespace tarn::app::wit
