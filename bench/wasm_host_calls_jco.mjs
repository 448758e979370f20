// The Node peer of the host-call benchmark: jco transpile of the guest, a JS host of
// set-status-bar-item and show-quick-pick written independently of ours, then the guest's
// execute-command loop. Prints the loop's milliseconds (transpile and instantiate excluded).
//   node wasm_host_calls_jco.mjs <third_party/node_modules> <component.wasm> <work dir> <command> <count>
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";

const [modules, wasmPath, work, command, count] = process.argv.slice(2);
const { transpile } = await import(join(modules, "@bytecodealliance/jco/dist/api.js"));

const statusBarItems = new Map();
const hostApi = {
  // Stored under its own id, replacing an item with the same id.
  setStatusBarItem(item) { statusBarItems.set(item.id, item); },
  // The items whose picked flag is set, in their order; the options are not used.
  showQuickPick(items, _options) { return items.filter((item) => item.picked); },
};
const imports = new Proxy({}, {
  get(_, key) { return String(key).startsWith("tarn:extension/host-api") ? hostApi : {}; },
});

const { files } = await transpile(readFileSync(wasmPath), { name: "ext", instantiation: { tag: "async" },
                                                              noTypescript: true, quiet: true });
for (const [file, data] of Object.entries(files)) {
  mkdirSync(dirname(join(work, file)), { recursive: true });
  writeFileSync(join(work, file), data);
}
const mod = await import(pathToFileURL(join(work, "ext.js")).href);
const instance = await mod.instantiate(
  (file) => WebAssembly.compile(readFileSync(join(work, file))), imports);
const api = instance.extensionApi ?? instance["tarn:extension/extension-api@0.1.0"];
const start = performance.now();
const answer = api.executeCommand(command, count);
const ms = performance.now() - start;
console.log(`${ms.toFixed(3)} ${answer}`);
