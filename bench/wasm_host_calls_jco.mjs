// The Node peer of the host-call benchmark: jco transpile of the guest, a JS host of
// set-status-bar-item and show-quick-pick written independently of ours, then the guest's
// execute-command loop. Prints the loop's milliseconds (transpile and instantiate excluded).
//   node wasm_host_calls_jco.mjs <third_party/node_modules> <component.wasm> <work dir> <command> <count>
import { jcoTranspile, runWithJco } from "../tests/support/jco_host.mjs";

const [modules, wasmPath, work, command, count] = process.argv.slice(2);
const transpile = await jcoTranspile(modules);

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

const instance = await runWithJco(transpile, wasmPath, work, imports);
const api = instance.extensionApi ?? instance["tarn:extension/extension-api@0.1.0"];
const start = performance.now();
const answer = api.executeCommand(command, count);
const ms = performance.now() - start;
console.log(`${ms.toFixed(3)} ${answer}`);
