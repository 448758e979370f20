// The host state of one WebAssembly extension: everything its host imports act on. It lives in
// the extension's store and dies with it; nothing in it is written to disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarn/wasm/canonical_abi.hpp"
#include "tarn/wasm/component.hpp"
#include "tarn/wasm/typed_calls.hpp"
#include "tarn/workspace/files/confined.hpp"
#include "wit/secrets.hpp"

namespace tarn::app::wit {

struct SyncedDocument {
  std::string text;
  std::string language_id;
};

struct SourceControl {
  std::string id;
  std::string label;
  std::string input_box_value;
  std::optional<std::string> root_uri;
  std::uint32_t count = 0;
};

struct ProgressEntry {
  std::optional<std::string> message;
  double increment_total = 0.0;
  bool flag = false;
};

struct TestController {
  std::string id;
  std::string label;
  std::vector<wasm::Value> items; // test-item records
};

enum class TestResultState : std::uint8_t { started = 1, passed, failed, errored, skipped };

struct TestResult {
  std::optional<std::uint64_t> duration;
  std::string test_id;
  std::optional<std::string> message;
  TestResultState state = TestResultState::started;
};

struct TestRun {
  std::vector<TestResult> results;
  std::optional<std::string> name;
  std::uint64_t controller = 0;
};

// A published diagnostic as the host keeps it: its fields, without the lifted value's tree.
struct StoredDiagnostic {
  wasm::Range range;
  std::string message;
  std::optional<std::string> source, code;
  std::uint8_t severity = 0; // error, warning, information, hint
};

// What the diagnostics one extension published may take of host memory.
inline constexpr std::size_t kMaxDiagnosticBytes = 64 * 1024 * 1024;

// Sessions of the language-server and TypeScript-server bridges; their owners fill them in.
struct BridgeSession {
  virtual ~BridgeSession() = default;
};

// Start failures of one language server not yet forgiven.
struct LspFailure {
  std::uint32_t consecutive_failures = 0;
  std::chrono::steady_clock::time_point last_failure;
};

// The path-check refusal text.
inline constexpr std::string_view kOutsideWorkspace = "access denied: path is outside workspace";

// The lexical workspace check followed by the link check: a leading "file://" is dropped, "/" and
// "\" both separate, "." and ".." are resolved lexically, and the path must lie in one of the
// folders (empty folder texts are ignored) by whole components. When no folder is given the path
// must lie in one of `fallback_roots` instead. Followed link by link from the resolved folder, the
// folder of its last component and what it names (a final link's target, whether or not that
// exists) must still lie in the resolved folder. Answers the normalised path and where it lies
// below that folder, for the operations that act beneath it.
struct CheckedPath {
  std::string text;
  workspace::ConfinedPath at;
};
std::expected<CheckedPath, std::string>
confine_workspace_path(std::string_view path, const std::vector<std::string>& folders,
                       const std::vector<std::string>& fallback_roots = {});
// The same, answering the normalised path only.
std::expected<std::string, std::string>
resolve_workspace_path(std::string_view path, const std::vector<std::string>& folders,
                       const std::vector<std::string>& fallback_roots = {});

// The last component of an extension's storage and log folders: "/", "\" and NUL become "_", and
// "", "." and ".." become "_".
std::string storage_component(std::string_view extension_id);

struct WasmHostState : wasm::StoreData {
  std::unordered_map<std::string, SyncedDocument> documents;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> configuration;
  std::unordered_map<std::string, std::vector<StoredDiagnostic>> diagnostics;
  std::size_t diagnostic_bytes = 0; // the host memory `diagnostics` takes, as diagnostic_bytes()
  std::unordered_map<std::string, wasm::Value> status_bar_items;
  std::unordered_map<std::uint64_t, std::string> status_bar_messages;
  std::unordered_map<std::string, std::vector<std::string>> output_channels;
  std::unordered_set<std::string> tsserver_open_files;
  std::unique_ptr<BridgeSession> tsserver;
  std::unordered_map<std::string, std::unique_ptr<BridgeSession>> lsp_sessions;
  std::unordered_map<std::string, std::set<std::string>> lsp_open_documents;
  std::unordered_map<std::string, LspFailure> lsp_failures;
  std::unordered_map<std::string, std::string> extension_storage;
  std::unordered_map<std::string, std::string> global_state;
  std::unordered_map<std::string, std::string> workspace_state;
  ExtensionSecrets secrets; // in memory only, apart from storage
  std::unordered_map<std::uint64_t, wasm::Value> decoration_types;
  std::unordered_map<std::uint64_t, SourceControl> source_controls;
  std::unordered_map<std::string, ProgressEntry> progress;
  std::unordered_map<std::uint64_t, TestController> test_controllers;
  std::unordered_map<std::uint64_t, TestRun> test_runs;
  std::unordered_map<std::uint64_t, std::string> notebooks;
  std::unordered_map<std::uint64_t, std::string> task_providers;
  std::unordered_map<std::uint64_t, std::string> debug_adapters;
  std::unordered_map<std::uint64_t, wasm::Value> language_configurations;
  std::vector<std::string> workspace_folders;
  std::vector<std::string> log_lines;
  std::string extension_id;
  std::string extension_path;
  std::string extension_version;
  std::optional<std::string> workspace_name;
  std::optional<std::string> active_editor_uri;
  std::optional<std::string> active_editor_language_id;
  std::uint64_t next_status_bar_message_id = 1;
  std::uint64_t next_decoration_type_id = 1;
  std::uint64_t next_source_control_id = 1; // source controls and resource groups
  std::uint64_t next_test_controller_id = 1;
  std::uint64_t next_test_run_id = 1;
  std::uint64_t next_notebook_id = 1;
  std::uint64_t next_task_provider_id = 1;
  std::uint64_t next_debug_adapter_id = 1;
  std::uint64_t next_language_configuration_id = 1;

  // Reads a counter, advances it and answers the value read.
  static std::uint64_t issue_id(std::uint64_t& counter) { return counter++; }

  // "<local app data>/tarn/<word>/<id>", or "" when the folder is unknown.
  std::string log_dir() const { return storage_dir("logs"); }
  std::string global_storage_dir() const { return storage_dir("global-storage"); }
  std::string workspace_storage_dir() const { return storage_dir("workspace-storage"); }

  // The path check of the file operations, with the extension's own folders as the confinement
  // when no workspace folder is synced.
  std::expected<CheckedPath, std::string> check_path(std::string_view path) const;

  // Files, documents, file search and the bridges (host_files.cpp, host_documents.cpp,
  // host_workspace.cpp, lsp_bridge.cpp, tsserver_bridge.cpp). Errors are the texts the guest sees.
  using Status = std::expected<void, std::string>;
  std::expected<std::string, std::string> read_file(std::string_view path) const;
  std::expected<std::string, std::string> read_file_bytes(std::string_view path) const;
  Status write_file(std::string_view path, std::string_view content) const;
  Status delete_file(std::string_view path, bool recursive) const;
  Status rename_file(std::string_view from, std::string_view to) const;
  Status copy_file(std::string_view from, std::string_view to) const;
  Status create_directory(std::string_view path) const;
  struct FileStat {
    std::uint32_t file_type = 1; // 1 file, 2 directory, 64 symbolic link
    std::uint64_t size = 0, ctime = 0, mtime = 0;
  };
  std::expected<FileStat, std::string> stat_file(std::string_view path) const;
  std::expected<std::vector<std::string>, std::string> list_dir(std::string_view path) const;
  std::expected<std::vector<std::pair<std::string, std::uint32_t>>, std::string>
  list_dir_with_types(std::string_view path) const;
  std::optional<std::uint32_t> get_document_line_count(const std::string& uri) const;
  bool get_document_version(const std::string& uri) const { return documents.contains(uri); }
  std::string open_text_document_with_content(std::string content, std::string language_id);
  std::expected<bool, std::string> save_text_document(const std::string& uri) const;
  std::expected<bool, std::string> save_all_text_documents() const;
  struct WorkspaceEditEntry {
    std::uint32_t kind = 0; // text-edit, create-file, delete-file, rename-file
    std::string uri;
    std::optional<std::string> new_uri;
    bool has_edits = false;
    std::optional<bool> overwrite; // create-options
    std::optional<bool> recursive; // delete-options
  };
  std::expected<bool, std::string>
  apply_workspace_edit_entries(const std::vector<WorkspaceEditEntry>& entries) const;
  std::vector<std::string> find_files(std::string_view pattern, std::uint32_t maximum) const;

  // Logs "[wasm-ext] <message>" and keeps "[<level>] <message>" in log_lines.
  void log_info(std::string_view message);
  void log_warn(std::string_view message);
  void log_error(std::string_view message);

  // Source control, storage and secrets, notebooks, tests, telemetry, messages and output
  // channels, diagnostics, file events and extension state (one file per group in app/wit/).
  std::uint64_t scm_create_source_control(std::string id, std::string label,
                                          std::optional<std::string> root_uri);
  void scm_dispose(std::uint64_t handle);
  std::optional<std::string> extension_storage_get(const std::string& key) const;
  std::expected<std::optional<std::string>, std::string>
  extension_secrets_get(const std::string& key) const;
  std::uint64_t notebook_open_document(std::string uri);
  std::uint64_t test_controller_create(std::string id, std::string label);
  void test_controller_dispose(std::uint64_t id);
  void test_controller_add_items(std::uint64_t id, std::vector<wasm::Value> items);
  std::uint64_t test_run_create(std::uint64_t controller, std::optional<std::string> name);
  void test_run_started(std::uint64_t run, std::string test_id);
  void test_run_passed(std::uint64_t run, std::string test_id,
                       std::optional<std::uint64_t> duration);
  void test_run_failed(std::uint64_t run, std::string test_id, std::string message,
                       std::optional<std::uint64_t> duration);
  void test_run_errored(std::uint64_t run, std::string test_id, std::string message,
                        std::optional<std::uint64_t> duration);
  void test_run_skipped(std::uint64_t run, std::string test_id);
  void test_run_end(std::uint64_t run) const;
  void telemetry_send_event(std::string_view name,
                            const std::vector<std::pair<std::string, std::string>>& properties);
  std::optional<std::string> show_info_message_with_actions(std::string_view message,
                                                            const std::vector<wasm::Value>& items);
  std::optional<std::string> show_warn_message_with_actions(std::string_view message,
                                                            const std::vector<wasm::Value>& items);
  std::optional<std::string> show_error_message_with_actions(std::string_view message,
                                                             const std::vector<wasm::Value>& items);
  void output_channel_append_line(const std::string& channel, std::string text);
  void output_channel_clear(const std::string& channel);
  // Replaces the URI's list; false, and nothing replaced, when the extension's diagnostics would
  // take more than kMaxDiagnosticBytes.
  bool publish_diagnostics(std::string uri, std::vector<wasm::Value> diagnostics);
  void clear_diagnostics(const std::string& uri);
  void clear_all_diagnostics();
  void on_did_create_files(const std::vector<std::string>& files) const;
  void on_did_rename_files(const std::vector<std::string>& from,
                           const std::vector<std::string>& to) const;
  void on_did_delete_files(const std::vector<std::string>& files) const;
  std::optional<std::string> get_workspace_state(const std::string& key) const;
  std::optional<std::string> get_global_state(const std::string& key) const;
  // Window, input and status bar (host_window.cpp).
  std::optional<std::string> show_input_box(wasm::Value options);
  std::vector<wasm::Value> show_quick_pick(std::vector<wasm::Value> items, wasm::Value options);
  void set_status_bar_item(wasm::Value item);
  void remove_status_bar_item(const std::string& id);
  // Progress and source control (host_progress_scm.cpp).
  void with_progress(wasm::Value options, std::string token);
  void report_progress(const std::string& token, std::optional<double> increment,
                       std::optional<std::string> message);
  void complete_progress(const std::string& token);
  void scm_set_input_box_value(std::uint64_t handle, std::string value);
  // Tasks and debugging (host_tasks_debug.cpp).
  std::expected<std::uint64_t, std::string>
  register_debug_adapter_descriptor(std::string first, std::string second,
                                    std::vector<std::string> items);
  std::expected<std::uint64_t, std::string> start_debug_session(wasm::Value configuration);
  std::expected<void, std::string> add_breakpoints(std::vector<wasm::Value> breakpoints);
  // Environment (host_env.cpp).
  static std::string env_app_root();
  static std::string env_machine_id();
  // Commands (host_commands.cpp).
  std::expected<std::string, std::string> execute_command(std::string_view id,
                                                          std::string_view args);
  std::expected<std::string, std::string> execute_built_in_command(std::string id,
                                                                   std::string args);
  // Editor navigation (host_editor.cpp).
  std::expected<void, std::string> diff_editor_open(std::string left, std::string right,
                                                    std::string title);
  // Decorations (host_decorations.cpp).
  std::uint64_t create_decoration_type(wasm::Value options);
  void delete_decoration_type(std::uint64_t id);
  // Language configurations (host_languages.cpp).
  std::expected<std::uint64_t, std::string> register_language_configuration(wasm::Value config);
  void unregister_language_configuration(std::uint64_t id);
  static std::vector<std::string> get_languages();
  std::expected<void, std::string> change_document_language(const std::string& uri,
                                                            std::string language_id);

private:
  std::string storage_dir(std::string_view word) const;
};

// The servers behind execute-command's reserved ids, reached once its argument checks passed:
// "__tarn.lsp" hands over the whole request text, "__tarn.tsserver" the file, the command and the
// arguments object. They start as the language-server and TypeScript-server bridges; tests may
// replace them. Unset, the server is not available.
struct CommandBridges {
  std::function<std::expected<std::string, std::string>(WasmHostState&, const std::string&)> lsp;
  std::function<std::expected<std::string, std::string>(WasmHostState&, const std::string& file,
                                                        const std::string& command,
                                                        const std::string& arguments)>
      tsserver;
};
CommandBridges& command_bridges();
// The bridges command_bridges() starts with.
CommandBridges default_command_bridges();

// The host state of the extension that owns `store`.
inline WasmHostState& host_state(wasm::ComponentStore& store) {
  return static_cast<WasmHostState&>(*store.data);
}

} // namespace tarn::app::wit
