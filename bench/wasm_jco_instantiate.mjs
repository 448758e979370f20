// The Node peer of the compile + instantiate benchmark: jco transpile of a component (once to
// warm jco up, then timed), the files written out, the module imported and instantiated with
// inert imports. Prints the milliseconds of the timed sequence, excluding Node's own start.
//   node wasm_jco_instantiate.mjs <third_party/node_modules> <component.wasm> <work dir>
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";

const [modules, wasmPath, work] = process.argv.slice(2);
const { transpile } = await import(join(modules, "@bytecodealliance/jco/dist/api.js"));
const options = { name: "ext", instantiation: { tag: "async" }, noTypescript: true, quiet: true };
const imports = new Proxy({}, { get: () => new Proxy({}, { get: () => () => undefined }) });

await transpile(readFileSync(wasmPath), options);

const start = performance.now();
const { files } = await transpile(readFileSync(wasmPath), options);
for (const [file, data] of Object.entries(files)) {
  mkdirSync(dirname(join(work, file)), { recursive: true });
  writeFileSync(join(work, file), data);
}
const mod = await import(pathToFileURL(join(work, "ext.js")).href);
const instance = await mod.instantiate(
  (file) => WebAssembly.compile(readFileSync(join(work, file))), imports);
if (!(instance.extensionApi ?? instance["tarn:extension/extension-api@0.1.0"])) throw new Error("no export");
console.log((performance.now() - start).toFixed(3));
