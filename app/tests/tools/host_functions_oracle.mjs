// The differential oracle of the host functions: one guest component transpiled by jco, run on
// Node against a JS host written independently of ours (jco does the lifting and
// lowering), answering each scenario's transcript as one JSON line, then the stored decoration
// types and language configurations as a last JSON line.
//   node host_functions_oracle.mjs <third_party/node_modules> <component.wasm> <work dir> <scenario>...
// A scenario is "<command>" or "<command>=<args>".
import { jcoTranspile, runWithJco } from "../../../tests/support/jco_host.mjs";

const [modules, wasmPath, work, ...scenarios] = process.argv.slice(2);
const transpile = await jcoTranspile(modules);

const documents = new Map([["file:///a.txt", { text: "abc", language: "plaintext" }]]);
const statusBarMessages = new Map();
const statusBarItems = new Map();
const progress = new Map();
const sourceControls = new Map();
const taskProviders = new Map();
const debugAdapters = new Map();
const decorationTypes = new Map();
const languageConfigurations = new Map();
const counters = { message: 1n, scm: 1n, task: 1n, debug: 1n, decoration: 1n, language: 1n };
const issue = (name) => counters[name]++;
const fail = (text) => { throw text; };

const hostApi = {
  logInfo() {}, logError() {},
  insertSnippet() {},
  showInputBox(options) { return options.value; },
  showQuickPick(items) { return items.filter((item) => item.picked); },
  showOpenDialog() { return []; },
  showSaveDialog() { return undefined; },
  setStatusBarMessage(text) { const id = issue("message"); statusBarMessages.set(id, text); return id; },
  clearStatusBarMessage(id) { statusBarMessages.delete(id); },
  getWindowState() { return { focused: true }; },
  openExternalUri() { return true; },
  setStatusBarItem(item) { statusBarItems.set(item.id, item); },
  removeStatusBarItem(id) { statusBarItems.delete(id); },
  withProgress(_options, token) { progress.set(token, { message: undefined, total: 0 }); },
  reportProgress(token, increment, message) {
    const entry = progress.get(token);
    if (!entry) return;
    if (increment !== undefined) entry.total += increment;
    if (message !== undefined) entry.message = message;
  },
  completeProgress(token) { progress.delete(token); },
  scmGetInputBoxValue(handle) { return sourceControls.get(handle) ?? ""; },
  scmSetInputBoxValue(handle, value) { if (sourceControls.has(handle)) sourceControls.set(handle, value); },
  scmSetResourceGroups() {},
  scmCreateResourceGroup() { return issue("scm"); },
  scmDisposeResourceGroup() {},
  registerTaskProvider(text) { const id = issue("task"); taskProviders.set(id, text); return id; },
  unregisterTaskProvider(id) { taskProviders.delete(id); },
  executeTask() { return 0n; },
  terminateTaskExecution() {},
  fetchTasks() { return []; },
  registerDebugAdapterDescriptor(a, b, items) {
    const id = issue("debug"); debugAdapters.set(id, `${a}:${b}:${items.join(",")}`); return id;
  },
  unregisterDebugAdapterDescriptor(id) { debugAdapters.delete(id); },
  startDebugSession() { return 0n; },
  stopDebugSession() {},
  addBreakpoints() {},
  removeBreakpoints() {},
  getBreakpoints() { return []; },
  unwatchFiles() {},
  executeCommand(id, args) {
    const field = (text, key) => {
      const m = text.match(new RegExp(`"${key}":\\s*"((?:[^"\\\\]|\\\\.)*)"`));
      return m ? m[1] : undefined;
    };
    if (id === "__tarn.lsp") {
      if (field(args, "server") === undefined) fail("lsp: missing server");
      if (field(args, "method") === undefined) fail("lsp: missing method");
      fail(`lsp: ${field(args, "server")} not found`);
    }
    if (id === "__tarn.tsserver") {
      if (field(args, "command") === undefined) fail("tsserver: missing command field");
      fail("tsserver not available");
    }
    fail(`command not implemented: ${id}`);
  },
  executeBuiltInCommand() { return "{}"; },
  getAllCommands() { return []; },
  registerCommand() {}, registerTextEditorCommand() {}, unregisterCommand() {}, showTextDocument() {},
  applyWorkspaceEdit() {},
  showTextDocumentAt() {},
  diffEditorOpen() {},
  closeActiveEditor() {},
  getDocumentText(uri) { return documents.get(uri)?.text; },
  getDocumentLanguage(uri) { return documents.get(uri)?.language; },
  createDecorationType(options) { const id = issue("decoration"); decorationTypes.set(id, options); return id; },
  deleteDecorationType(id) { decorationTypes.delete(id); },
  setDecorations() {},
  registerLanguageConfiguration(config) {
    const id = issue("language"); languageConfigurations.set(id, config); return id;
  },
  unregisterLanguageConfiguration(id) { languageConfigurations.delete(id); },
  getLanguages() { return ["plaintext", "typescript", "javascript", "rust", "python", "go", "css", "html", "json"]; },
  changeDocumentLanguage(uri, language) { const d = documents.get(uri); if (d) d.language = language; },
};
const imports = new Proxy({}, {
  get(_, key) { return String(key).startsWith("tarn:extension/host-api") ? hostApi : {}; },
});

const instance = await runWithJco(transpile, wasmPath, work, imports);
const api = instance.extensionApi ?? instance["tarn:extension/extension-api@0.1.0"];
for (const s of scenarios) {
  const eq = s.indexOf("=");
  const [command, args] = eq < 0 ? [s, ""] : [s.slice(0, eq), s.slice(eq + 1)];
  console.log(JSON.stringify(api.executeCommand(command, args)));
}
const byId = (m) => [...m.entries()].sort((a, b) => (a[0] < b[0] ? -1 : 1)).map(([id, v]) => [String(id), v]);
console.log(JSON.stringify({ decorationTypes: byId(decorationTypes), languageConfigurations: byId(languageConfigurations) },
                           (_, v) => (v === undefined ? null : v)));
