// The WebAssembly extension runtime in process: the host-import table against the world's
// contract, the workspace path check, the host state seen by activate, two extensions with their
// own state, and the record the load command builds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/lifters.hpp"
#include "tarn/extension_wasm/runtime.hpp"
#include "tarn/log.hpp"
#include "tarn/wasm/wit.hpp"
#include "wasm_guest_build.hpp"

namespace tarn::extension_wasm {
namespace {

// The host functions as the extension contract lists them: name, parameter types, result.
constexpr const char* kContract = R"(log-info|string|
log-warn|string|
log-error|string|
show-info-message|string|
show-warn-message|string|
show-error-message|string|
show-info-message-with-actions|string, list<message-item>|option<string>
show-warn-message-with-actions|string, list<message-item>|option<string>
show-error-message-with-actions|string, list<message-item>|option<string>
output-channel-append|string, string|
output-channel-append-line|string, string|
output-channel-clear|string|
output-channel-show|string, bool|
publish-diagnostics|string, list<diagnostic>|
clear-diagnostics|string|
clear-all-diagnostics||
get-workspace-folders||list<string>
get-workspace-name||option<string>
get-configuration|string, string|option<string>
get-configuration-section|string|list<tuple<string, string>>
update-configuration|string, string, string, bool|result<_, string>
find-files|string, u32|list<string>
find-files-with-exclude|string, string, u32|list<string>
open-text-document|string|result<string, string>
open-text-document-with-content|string, string|result<string, string>
save-text-document|string|result<bool, string>
save-all-text-documents||result<bool, string>
apply-workspace-edit-entries|list<workspace-edit-entry>|result<bool, string>
create-file-system-watcher|string|result<u64, string>
on-did-create-files|list<string>|
on-did-rename-files|list<string>, list<string>|
on-did-delete-files|list<string>|
get-workspace-state|string|option<string>
set-workspace-state|string, string|result<_, string>
get-global-state|string|option<string>
set-global-state|string, string|result<_, string>
read-file|string|result<string, string>
read-file-bytes|string|result<list<u8>, string>
write-file|string, string|result<_, string>
write-file-bytes|string, list<u8>|result<_, string>
delete-file|string, bool|result<_, string>
rename-file|string, string, bool|result<_, string>
copy-file|string, string, bool|result<_, string>
create-directory|string|result<_, string>
stat-file|string|result<file-stat, string>
list-dir|string|result<list<string>, string>
list-dir-with-types|string|result<list<tuple<string, u32>>, string>
get-document-text|string|option<string>
get-document-language|string|option<string>
get-document-version|string|option<u32>
get-document-line-count|string|option<u32>
get-document-is-dirty|string|bool
get-document-is-untitled|string|bool
get-all-open-document-uris||list<string>
get-active-text-editor-uri||option<string>
get-active-text-editor-selection||option<range>
get-active-text-editor-selections||list<range>
get-active-text-editor-visible-ranges||list<range>
get-active-text-editor-language-id||option<string>
get-active-text-editor-view-column||option<u32>
get-visible-text-editors||list<string>
set-text-editor-selection|string, range|result<_, string>
set-text-editor-selections|string, list<range>|result<_, string>
reveal-range|string, range, u32|result<_, string>
insert-snippet|string, string, option<range>|result<_, string>
show-input-box|input-box-options|option<string>
show-quick-pick|list<quick-pick-item>, quick-pick-options|list<quick-pick-item>
show-open-dialog|open-dialog-options|list<string>
show-save-dialog|save-dialog-options|option<string>
set-status-bar-message|string, option<u32>|u64
clear-status-bar-message|u64|
with-progress|progress-options, string|
report-progress|string, option<f64>, option<string>|
complete-progress|string|
get-window-state||window-state
open-external-uri|string|result<bool, string>
set-status-bar-item|status-bar-item|
remove-status-bar-item|string|
register-command|string|
register-text-editor-command|string|
unregister-command|string|
execute-command|string, string|result<string, string>
execute-built-in-command|string, string|result<string, string>
get-all-commands|bool|list<string>
apply-workspace-edit|workspace-edit|result<_, string>
show-text-document|string|
show-text-document-at|string, range, bool|result<_, string>
diff-editor-open|string, string, string|result<_, string>
close-active-editor||result<_, string>
create-decoration-type|decoration-render-options|u64
set-decorations|string, u64, list<decoration-options>|result<_, string>
delete-decoration-type|u64|
register-language-configuration|language-configuration|result<u64, string>
unregister-language-configuration|u64|
get-languages||list<string>
change-document-language|string, string|result<_, string>
scm-create-source-control|string, string, option<string>|result<u64, string>
scm-dispose|u64|
scm-set-count|u64, u32|
scm-set-commit-template|u64, string|
scm-get-input-box-value|u64|string
scm-set-input-box-value|u64, string|
scm-set-resource-groups|u64, list<tuple<string, list<scm-resource>>>|result<_, string>
scm-create-resource-group|u64, string, string|result<u64, string>
scm-dispose-resource-group|u64|
register-task-provider|string|result<u64, string>
unregister-task-provider|u64|
execute-task|task-info|result<u64, string>
terminate-task-execution|u64|result<_, string>
fetch-tasks|option<string>|list<task-info>
register-debug-adapter-descriptor|string, string, list<string>|result<u64, string>
unregister-debug-adapter-descriptor|u64|
start-debug-session|debug-configuration|result<u64, string>
stop-debug-session|u64|result<_, string>
add-breakpoints|list<source-breakpoint>|result<_, string>
remove-breakpoints|list<string>|result<_, string>
get-breakpoints||list<source-breakpoint>
env-app-name||string
env-app-root||string
env-language||string
env-machine-id||string
env-session-id||string
env-clipboard-read-text||result<string, string>
env-clipboard-write-text|string|result<_, string>
env-shell||option<string>
env-remote-name||option<string>
env-is-new-app-install||bool
get-extension-id||string
get-extension-path||string
get-extension-version||string
get-extension-global-storage-path||string
get-extension-workspace-storage-path||string
get-extension-log-path||string
is-extension-active|string|bool
get-extension-exports|string|option<string>
extension-storage-get|string|option<string>
extension-storage-set|string, string|result<_, string>
extension-storage-delete|string|result<_, string>
extension-secrets-get|string|result<option<string>, string>
extension-secrets-store|string, string|result<_, string>
extension-secrets-delete|string|result<_, string>
notebook-open-document|string|result<u64, string>
notebook-close-document|u64|result<_, string>
notebook-get-cells|u64|list<notebook-cell>
notebook-execute-cell|u64, u32|result<notebook-cell-output, string>
notebook-apply-edit|u64, u32, string|result<_, string>
notebook-insert-cell|u64, u32, u32, string, string|result<_, string>
notebook-delete-cell|u64, u32|result<_, string>
test-controller-create|string, string|result<u64, string>
test-controller-dispose|u64|
test-controller-add-items|u64, list<test-item>|result<_, string>
test-run-create|u64, option<string>|result<u64, string>
test-run-started|u64, string|
test-run-passed|u64, string, option<u64>|
test-run-failed|u64, string, string, option<u64>|
test-run-errored|u64, string, string, option<u64>|
test-run-skipped|u64, string|
test-run-end|u64|
watch-files|string|result<u64, string>
unwatch-files|u64|
telemetry-send-event|string, list<tuple<string, string>>|
)";

// Turns each row of kContract into a WIT function line, splices the lines into the world text as a
// new interface, and lets parse_wit produce types that compare directly with those in
// host_imports(). The row order in kContract matters, because the two sides are matched by index.
TEST(HostImports, RegistrationsFollowTheContract) {
  // The contract as an interface of the world's package, read by the same WIT reader.
  auto world = wasm::testing::world_wit();
  // The search starts at host-api so that the copied name list is the one this interface uses. The
  // 18 skipped characters are "use common-types.{" itself, which the literal before it has already
  // written.
  std::string iface =
      "interface contract {\n  use common-types.{" +
      world.substr(world.find("use common-types.{", world.find("interface host-api")) + 18);
  // Cuts everything after the use list. The 3 covers the two characters of "};" and the line break
  // after them, so the function lines start on a fresh line.
  iface = iface.substr(0, iface.find("};") + 3);
  std::istringstream rows(kContract);
  std::vector<std::string> names;
  for (std::string row; std::getline(rows, row);) {
    // A row without parameters has its two bars side by side. For "clear-all-diagnostics||" a is
    // 21 and b is 22, so params and result both come out empty.
    auto a = row.find('|'), b = row.find('|', a + 1);
    std::string params = row.substr(a + 1, b - a - 1), result = row.substr(b + 1);
    std::string sig;
    int k = 0;
    // The index runs one past the last character so that the final parameter, which no comma
    // follows, is still emitted.
    for (std::size_t i = 0, start = 0, depth = 0; i <= params.size(); ++i) {
      if (i < params.size() && params[i] == '<')
        ++depth;
      if (i < params.size() && params[i] == '>')
        --depth;
      // Only a comma outside angle brackets separates parameters. "string, list<tuple<string,
      // string>>" therefore gives "p0: string, p1: list<tuple<string, string>>", with the inner
      // comma left alone at depth 2.
      if (i == params.size() || (params[i] == ',' && depth == 0)) {
        auto t = params.substr(start, i - start);
        // Drops the blank after a comma. An empty parameter text has no such position, so nothing
        // is added and the function is written with "()".
        if (auto f = t.find_first_not_of(' '); f != std::string::npos)
          sig += (sig.empty() ? "p" : ", p") + std::to_string(k++) + ": " + t.substr(f);
        start = i + 1;
      }
    }
    names.push_back(row.substr(0, a));
    // A row with an empty last field gets no arrow at all, which is how WIT writes a function
    // without a result.
    iface += "  " + names.back() + ": func(" + sig + ")" + (result.empty() ? "" : " -> " + result) +
             ";\n";
  }
  iface += "}\n";
  std::string text = world;
  // Inserted ahead of the world, so the new interface sits at package level beside common-types
  // and its use line can resolve.
  text.insert(text.find("world extension {"), iface);
  auto pkg = wasm::parse_wit(text);
  // Has to stop the test here on failure, since the next line dereferences pkg.
  ASSERT_TRUE(pkg) << pkg.error();
  auto& contract = pkg->interfaces.at("contract").functions;
  auto& registered = host_imports();
  // Both sizes are asserted before the loop because it indexes registered with positions taken
  // from contract.
  ASSERT_EQ(contract.size(), kHostFunctionCount);
  ASSERT_EQ(registered.size(), kHostFunctionCount);
  for (std::size_t i = 0; i < contract.size(); ++i) {
    SCOPED_TRACE(contract[i].first);
    // Compared position by position, so a registration in a different place fails even when the
    // set of names is the same.
    EXPECT_EQ(registered[i].name, contract[i].first);
    // Parameter names are left out, as p0, p1 and so on were invented above; only the types and
    // their order count.
    std::vector<wasm::ValTypePtr> want, have;
    for (auto& p : contract[i].second.params)
      want.push_back(p.second);
    for (auto& p : registered[i].type->params)
      have.push_back(p.second);
    // Equal lists give an empty text. Otherwise the returned text appears in the failure message,
    // under the function name from SCOPED_TRACE.
    EXPECT_EQ(wasm::compare_lists(want, have), "");
    // The optional result becomes a list of zero or one types, so the same comparison also catches
    // a result present on one side only.
    std::vector<wasm::ValTypePtr> wr, hr;
    if (contract[i].second.result)
      wr.push_back(contract[i].second.result);
    if (registered[i].type->result)
      hr.push_back(registered[i].type->result);
    EXPECT_EQ(wasm::compare_lists(wr, hr), "");
  }
}

// Checks that functions with one signature and one behaviour point at the same HostCode, then that
// the linker refuses a second definition of an instance or of a function.
TEST(HostImports, SharedEntriesAndNoShadowing) {
  std::map<std::string_view, const HostCode*> code;
  for (auto& hi : host_imports())
    code[hi.name] = hi.code;
  // Within a group the names have identical parameters and results in kContract, such as string to
  // bool for get-document-is-dirty and is-extension-active. Sharing one entry across different
  // signatures would not work.
  const std::vector<std::vector<std::string_view>> groups = {
      {"register-command", "register-text-editor-command", "unregister-command",
       "show-text-document"},
      {"get-active-text-editor-selections", "get-active-text-editor-visible-ranges"},
      {"get-document-is-dirty", "is-extension-active"},
      {"terminate-task-execution", "stop-debug-session"},
      {"create-file-system-watcher", "watch-files"},
      {"scm-dispose-resource-group", "unwatch-files"}};
  // Pointers are compared, not behaviour: each name must have the very entry of the group's first
  // name. A name that is not registered makes at() throw, which fails the test.
  for (auto& g : groups)
    for (auto name : g)
      EXPECT_EQ(code.at(name), code.at(g[0])) << name;
  wasm::Linker linker;
  ASSERT_TRUE(add_to_linker(linker));
  // The second call on the same linker is refused at the common-types instance, as the expected
  // message shows.
  auto again = add_to_linker(linker);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "instance `tarn:extension/common-types@0.1.0` already defined");
  // The first registration is still in the linker after the refused call, so a single function
  // with a known name collides inside host-api too.
  auto twice = linker.define_function(kHostApiInstance, "log-info", {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "import of `log-info` defined twice in `tarn:extension/host-api@0.1.0`");
}

// Builds a real directory tree, because the link cases need the file system: ws is the workspace,
// ws/s lies inside it, o lies beside it, and ws/out is a link to o.
TEST(WorkspacePath, LexicalAndLinkChecks) {
  // A writable array is needed, as mkdtemp replaces the six X characters in place.
  char tmpl[] = "/tmp/tarn-ws-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string ws = root + "/ws";
  std::filesystem::create_directories(ws + "/s");
  std::filesystem::create_directories(root + "/o");
  std::filesystem::create_symlink(root + "/o", ws + "/out");
  const std::vector<std::string> folders = {ws};
  const std::string denied = "access denied: path is outside workspace";
  // want holds either the normalized path or the denial text, so accepted and refused inputs share
  // one comparison.
  struct Case {
    std::string path, want;
  } cases[] = {
      {ws + "/a", ws + "/a"},
      {"file://" + ws + "/a", ws + "/a"},
      {ws + "/s/../a", ws + "/a"},
      {ws + "\\s\\x.txt", ws + "/s/x.txt"},
      {ws + "//s/./x", ws + "/s/x"},
      {ws, ws},
      {root + "/WS/a", denied},
      {root + "/wsx/a", denied},
      {ws + "/../o/a", denied},
      {"/../" + ws, denied},
      {ws + "/out/a", denied}, // a link inside the folder pointing outside
      {ws + "/out", denied},
      {"ws/a", denied},
      {ws + std::string("/a\0b", 4), denied},
  };
  for (auto& c : cases) {
    auto r = resolve_workspace_path(c.path, folders);
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.path;
  }
  // Empty folder texts are ignored; with no folder only the fallback roots admit paths.
  auto in_ext = resolve_workspace_path(ws + "/s/x", {""}, {ws + "/s"});
  // Admitted by the fallback root ws/s alone. If the empty folder text counted as a match, this
  // case could not tell the two apart.
  EXPECT_EQ(in_ext ? *in_ext : in_ext.error(), ws + "/s/x");
  auto none = resolve_workspace_path(root + "/o/x", {}, {ws});
  EXPECT_EQ(none ? *none : none.error(), denied);
  // Nothing is left after the prefix is removed, and an empty path is denied like a relative one.
  auto short_text = resolve_workspace_path("file://", {}, {});
  EXPECT_EQ(short_text ? *short_text : short_text.error(), denied);
  // remove_all deletes the link itself and does not follow it; the o directory goes because it is
  // also under root.
  std::filesystem::remove_all(root);
}

// An extension id becomes exactly one directory name: separators and NUL are each replaced by an
// underscore, and a name that would be empty or mean the current or parent directory becomes "_".
TEST(WorkspacePath, StorageComponent) {
  EXPECT_EQ(storage_component("pub.ext"), "pub.ext");
  EXPECT_EQ(storage_component("a/b\\c"), "a_b_c");
  EXPECT_EQ(storage_component(std::string("a\0b", 3)), "a_b");
  EXPECT_EQ(storage_component(""), "_");
  EXPECT_EQ(storage_component("."), "_");
  EXPECT_EQ(storage_component(".."), "_");
  WasmHostState h;
  // Only a whole name of ".." is replaced, so "../x" keeps its dots and becomes ".._x", a plain
  // directory name once the slash is gone.
  h.extension_id = "../x";
  ::setenv("XDG_DATA_HOME", "/data", 1);
  // The base comes from XDG_DATA_HOME, so the variable must be set before these calls.
  EXPECT_EQ(h.global_storage_dir(), "/data/tarn/global-storage/.._x");
  EXPECT_EQ(h.log_dir(), "/data/tarn/logs/.._x");
  EXPECT_EQ(h.workspace_storage_dir(), "/data/tarn/workspace-storage/.._x");
}

// The path is split at its last slash into the record's directory and binary name. Without a file
// name, as for "" and "/", the directory falls back to "." while a bare file name leaves it empty.
TEST(WasmLoadCommand, RecordFromPath) {
  struct Case {
    std::string path, dir, file;
  } cases[] = {
      {"/x/y/ext.wasm", "/x/y", "ext.wasm"},
      {"ext.wasm", "", "ext.wasm"},
      {"", ".", ""},
      {"/", ".", ""},
  };
  for (auto& c : cases) {
    auto r = command_record("my.id", c.path);
    EXPECT_EQ(r.path, c.dir) << c.path;
    EXPECT_EQ(r.wasm_binary.value_or("<none>"), c.file) << c.path;
    EXPECT_EQ(r.id, "my.id");
    EXPECT_EQ(r.display_name, "my.id");
    EXPECT_EQ(r.version, "0.0.0");
    EXPECT_EQ(r.source, "user");
  }
}

// activate reads the folders, a document and its own id and keeps them; get-name answers them.
constexpr const char* kStateGuest = R"c(
#define HOST(name) __attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name(name)))
HOST("get-workspace-folders") void host_folders(void* ret);
HOST("get-document-text") void host_doc(const char* p, int n, void* ret);
HOST("get-extension-id") void host_id(void* ret);
HOST("update-configuration") void host_set(const char*, int, const char*, int, const char*, int, int, void*);
HOST("get-configuration") void host_get(const char*, int, const char*, int, void*);
static char text[512];
static int len;
static void add(const char* p, int n) { for (int i = 0; i < n && len < 512; ++i) text[len++] = p[i]; }
void* tx_activate(void) {
  _Alignas(4) struct { const char** items; int count; } folders;
  _Alignas(4) struct { int disc; const char* p; int n; } doc;
  _Alignas(4) struct { const char* p; int n; } id;
  _Alignas(4) int ok[3];
  host_folders(&folders);
  for (int i = 0; i < folders.count; ++i) { add(folders.items[2 * i], (int)(long)folders.items[2 * i + 1]); add(";", 1); }
  host_doc("file:///a.txt", 13, &doc);
  if (doc.disc == 1) add(doc.p, doc.n); else add("-", 1);
  host_id(&id);
  add(";", 1); add(id.p, id.n);
  host_set("s", 1, "k", 1, id.p, id.n, 0, ok);
  return tx_zero_area;
}
void* tx_get_name(void) {
  static _Alignas(4) struct { const char* p; int n; } r;
  r.p = text; r.n = len;
  return &r;
}
void* tx_get_version(void) {
  static _Alignas(4) struct { int disc; const char* p; int n; } c;
  static _Alignas(4) struct { const char* p; int n; } r;
  host_get("s", 1, "k", 1, &c);
  r.p = c.disc ? c.p : "none"; r.n = c.disc ? c.n : 4;
  return &r;
}
)c";

// Calls an exported function by name and returns its text. It passes no arguments and reads the
// string member of the result, so fn must name an export without parameters that returns a string.
std::string call_text(WasmExtensionRuntime& rt, const std::string& id, std::string_view fn) {
  // Stays as it is when the callback does not run or when no function has the name fn.
  std::string out = "<not loaded>";
  rt.with_extension(id, [&](LoadedWasmExtension& ext) {
    // The call takes an index, so the name is looked up by scanning the function table.
    for (std::size_t i = 0; i < wasm::ExtensionApi::kFunctionCount; ++i)
      if (wasm::ExtensionApi::function_name(i) == fn) {
        auto r = ext.api.call(*ext.store, i, {});
        out = r ? (*r)->s : "error: " + r.error().message();
      }
  });
  return out;
}

// Follows host state through a guest: the runtime is given folders and a document, activate copies
// them into the guest's static buffer, and get-name returns that buffer. Syncing must come before
// loading, because activate reads during the load.
TEST(WasmRuntime, ActivateSeesSyncedStateAndEachExtensionItsOwn) {
  auto rt = WasmExtensionRuntime::create();
  ASSERT_TRUE(rt) << rt.error();
  auto bytes = wasm::testing::build_component(kStateGuest);
  char tmpl[] = "/tmp/tarn-wasm-rt-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  wasm::testing::write_bytes(dir / "ext.wasm", bytes);

  (*rt)->sync_workspace_folders({"/ws/one", "/ws/two"});
  (*rt)->sync_document("file:///a.txt", "plaintext", "hello");
  // The record is reused with another id, so both extensions run the same binary and can differ
  // only through the state the host gives them.
  auto record = command_record("first", (dir / "ext.wasm").string());
  // No value means success; on failure the optional carries the error text.
  EXPECT_EQ((*rt)->load_extension(record), std::nullopt);
  record.id = "second";
  EXPECT_EQ((*rt)->load_extension(record), std::nullopt);
  // Each folder is followed by ";", then come the document, another ";" and the id. A missing
  // document would show as "-". The guest never resets its length, so a shared instance would
  // return the first text followed by the second.
  EXPECT_EQ(call_text(**rt, "first", "get-name"), "/ws/one;/ws/two;hello;first");
  EXPECT_EQ(call_text(**rt, "second", "get-name"), "/ws/one;/ws/two;hello;second");
  // The same host function reached each extension's own configuration.
  EXPECT_EQ(call_text(**rt, "first", "get-version"), "first");
  // Both guests wrote their own id under section s, key k. With shared configuration the later
  // write would win and the first extension would also answer "second".
  EXPECT_EQ(call_text(**rt, "second", "get-version"), "second");

  auto ids = (*rt)->list_extensions();
  // Sorted first so that the check does not depend on the order in which the runtime lists
  // extensions.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "second"}));
  // The id is still "second", which is already loaded. The refused load leaves that extension in
  // place, as the list after the unload confirms.
  record.wasm_binary.reset();
  EXPECT_EQ((*rt)->load_extension(record), "manifest has no wasm_binary");
  EXPECT_EQ((*rt)->unload_extension("first"), std::nullopt);
  EXPECT_EQ((*rt)->list_extensions(), std::vector<std::string>{"second"});
  std::filesystem::remove_all(dir);
}

// The list readers: the checks before any element, and element faults.
TEST(Lifters, ListChecksAndElementFaults) {
  // Stands in for guest memory. All zero bytes form valid elements for the readers below, so each
  // case plants one fault and clears it afterwards.
  std::vector<std::uint8_t> mem(256, 0);
  wasm::CallContext cx;
  // Returns a view and not a copy, so bytes changed later in the test are seen by the next read.
  cx.memory = [&] { return std::span<std::uint8_t>(mem); };
  auto msg = [](const ListResult& r) {
    return r ? "ok:" + std::to_string(r->size()) : r.error().message();
  };
  EXPECT_EQ(msg(extension_wasm::load_range_list(cx, 8, 0)), "ok:0");
  // Alignment is checked even for a list with no elements.
  EXPECT_EQ(msg(extension_wasm::load_range_list(cx, 2, 0)), "list pointer is not aligned");
  EXPECT_EQ(msg(extension_wasm::load_range_list(cx, 256 - 32, 2)),
            "ok:2"); // ends exactly at the end
  // A range takes 16 bytes, so two starting at 228 would end at 260. The address is a multiple of
  // 4, which leaves the bounds check as the only reason to refuse.
  EXPECT_EQ(msg(extension_wasm::load_range_list(cx, 256 - 28, 2)),
            "list pointer/length out of bounds of memory");
  // A diagnostic with severity 4 after a valid one.
  mem[52 + 24] = 4;
  // Elements are 52 bytes apart with the severity at offset 24, so byte 76 belongs to the second
  // one, and its fault fails the whole list.
  EXPECT_EQ(msg(extension_wasm::load_diagnostic_list(cx, 0, 2)), "unexpected discriminant: 4");
  mem[52 + 24] = 0;
  // A source breakpoint whose character discriminant is 2.
  mem[60] = 2;
  EXPECT_EQ(msg(extension_wasm::load_source_breakpoint_list(cx, 0, 1)),
            "invalid option discriminant");
  mem[60] = 0;
  // A quick-pick item with picked byte 7 reads as true.
  mem[32] = 7;
  auto items = extension_wasm::load_quick_pick_item_list(cx, 0, 1);
  ASSERT_TRUE(items);
  // A bool accepts any nonzero byte and is normalized to 1, unlike an option discriminant, where 2
  // was refused above.
  EXPECT_EQ((*items)[0].items[3].u, 1u);
  mem[32] = 0;
  // A test item whose tags list lies outside memory.
  mem[56] = 0xF0;
  mem[60] = 0x10;
  // The nested list starts at 240 with 16 elements. Sixteen single bytes would just fit in 256, so
  // the refusal shows that the length is multiplied by the element size.
  EXPECT_EQ(msg(extension_wasm::load_test_item_list(cx, 0, 1)),
            "list pointer/length out of bounds of memory");
  mem[56] = mem[60] = 0;
  // A create-file entry without options reads with none.
  mem[0] = 1;
  auto entries = extension_wasm::load_workspace_edit_entry_list(cx, 0, 1);
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)[0].items[4].u, 0u);
  // The copy budget is charged before any element is read.
  cx.budget = 16;
  // Two pairs of strings occupy 32 bytes, each string being a pointer and a length, which is more
  // than the 16 left in the budget.
  EXPECT_EQ(msg(extension_wasm::load_string_pair_list(cx, 0, 2)),
            "too much data is being copied between the host and the guest: fuel allocated for "
            "hostcalls has been exhausted");
}

} // namespace
} // namespace tarn::extension_wasm

namespace tarn::extension_wasm {
namespace {

// A component made by componentize-js from JavaScript: it imports WASI, and its console output
// reaches the application log.
TEST(WasmRuntime, JavaScriptComponentLoadsAndLogsItsOutput) {
  auto rt = WasmExtensionRuntime::create();
  ASSERT_TRUE(rt) << rt.error();
  auto bytes = wasm::testing::build_js_component();
  char tmpl[] = "/tmp/tarn-wasm-js-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  wasm::testing::write_bytes(dir / "ext.wasm", bytes);
  // Guards lines, which the sink fills and which may be reached from whichever thread logs.
  std::mutex mu;
  std::vector<std::string> lines;
  // Must be installed before the load, since output from activation is expected. It keeps only
  // guest console records and copies their text, so nothing refers to the record after the call.
  log::set_sink([&](const log::Record& r) {
    std::lock_guard lock(mu);
    if (std::string_view(r.message).starts_with("[wasm-std"))
      lines.push_back(std::string(r.target) + " " + std::string(r.message));
  });
  auto loaded = (*rt)->load_extension(command_record("js", (dir / "ext.wasm").string()));
  // Can run before the load is checked: after a failed load it just gives "<not loaded>".
  auto name = call_text(**rt, "js", "get-name");
  // The sink refers to mu and lines on this stack, so it is removed before any ASSERT that could
  // leave the function early.
  log::set_sink({});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(loaded, std::nullopt);
  EXPECT_EQ(name, "js-ext");
  // Compares the whole list, so an extra, missing or reordered console line fails as well.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "tarn_lib::commands::extension_wasm [wasm-stdout] activated from js",
                       "tarn_lib::commands::extension_wasm [wasm-stdout] hello from js"}));
}

} // namespace
} // namespace tarn::extension_wasm
