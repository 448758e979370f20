// The lowering oracle of the host-function tests: runs the scripted guest under jco transpile on
// Node with host-api answered in JavaScript by the same rules, and prints the guest's answers to
// the ops of <ops.json> ([[op, args], …]) as a JSON array.
//   node host_groups_jco.mjs <third_party/node_modules> <component.wasm> <work dir> <ops.json>
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { jcoTranspile, runWithJco } from "../../../../tests/support/jco_host.mjs";

const [modules, wasmPath, work, opsPath] = process.argv.slice(2);
const transpile = await jcoTranspile(modules);
const shim = await import(join(modules, "@bytecodealliance/preview2-shim/dist/nodejs/index.js"));

const storage = new Map(), workspace = new Map(), global = new Map();
let notebooks = 1n, scm = 1n, controllers = 1n, runs = 1n;
const host = {
  getExtensionId: () => "oracle",
  envIsNewAppInstall: () => false,
  isExtensionActive: () => false,
  getExtensionExports: () => undefined,
  extensionStorageGet: (k) => storage.get(k),
  extensionStorageSet: (k, v) => { storage.set(k, v); },
  extensionStorageDelete: (k) => { storage.delete(k); },
  notebookOpenDocument: () => notebooks++,
  notebookCloseDocument: () => {},
  notebookGetCells: () => [],
  notebookExecuteCell: () => ({ items: [] }),
  notebookInsertCell: () => {},
  scmCreateSourceControl: () => scm++,
  testControllerCreate: () => controllers++,
  testRunCreate: () => runs++,
  watchFiles: () => 0n,
  createFileSystemWatcher: () => 0n,
  showWarnMessageWithActions: (m, items) => (items.length ? items[0].title : undefined),
  getActiveTextEditorUri: () => undefined,
  getVisibleTextEditors: () => [],
  getActiveTextEditorViewColumn: () => 1,
  getActiveTextEditorSelection: () => undefined,
  getActiveTextEditorLanguageId: () => undefined,
  revealRange: () => {},
  setWorkspaceState: (k, v) => { workspace.set(k, v); },
  getWorkspaceState: (k) => workspace.get(k),
  setGlobalState: (k, v) => { global.set(k, v); },
  getGlobalState: (k) => global.get(k),
};
const hostApi = new Proxy(host, {
  get: (t, k) => t[k] ?? (() => { throw new Error("unexpected host call " + String(k)); }),
});
const imports = new Proxy({}, {
  get(_, key) {
    const name = String(key).replace(/@.*$/, "");
    if (name.startsWith("wasi:")) {
      const [pkg, iface] = name.slice(5).split("/");
      return shim[pkg][iface.replace(/-([a-z])/g, (_, c) => c.toUpperCase())];
    }
    return name === "tarn:extension/host-api" ? hostApi : {};
  },
});

const instance = await runWithJco(transpile, wasmPath, work, imports);
const api = instance.extensionApi ?? instance["tarn:extension/extension-api@0.1.0"];
const ops = JSON.parse(readFileSync(opsPath, "utf8"));
console.log(JSON.stringify(ops.map(([op, args]) => api.executeCommand(op, args))));
