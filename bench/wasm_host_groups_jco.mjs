// The Node peer of the host-function benchmark: jco transpile of the same guest, host-api served
// by a Map for storage and one for diagnostics, then the guest's loops. Prints the milliseconds of
// the storage loop and of one publish (mean of `rounds`), excluding transpile and instantiate.
//   node wasm_host_groups_jco.mjs <third_party/node_modules> <component.wasm> <work dir> <pairs> <diagnostics> <rounds>
import { join } from "node:path";
import { jcoTranspile, runWithJco } from "../tests/support/jco_host.mjs";

const [modules, wasmPath, work, pairs, diagnostics, rounds] = process.argv.slice(2);
const transpile = await jcoTranspile(modules);
const shim = await import(join(modules, "@bytecodealliance/preview2-shim/dist/nodejs/index.js"));

const storage = new Map();
const published = new Map();
const host = {
  extensionStorageSet(key, value) { storage.set(key, value); },
  extensionStorageGet(key) { return storage.get(key); },
  publishDiagnostics(uri, list) { published.set(uri, list); },
};
const hostApi = new Proxy(host, { get: (t, k) => t[k] ?? (() => undefined) });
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

let start = performance.now();
const hits = api.executeCommand("storage", pairs);
const storageMs = performance.now() - start;
if (hits !== pairs) throw new Error("storage answered " + hits);
start = performance.now();
for (let i = 0; i < Number(rounds); ++i) api.executeCommand("diagnostics", diagnostics);
const publishMs = (performance.now() - start) / Number(rounds);
if (published.get("file:///w/a.ts").length !== Number(diagnostics)) throw new Error("publish");
console.log(storageMs.toFixed(3), publishMs.toFixed(3));
