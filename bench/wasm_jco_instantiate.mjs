// The Node peer of the compile + instantiate benchmark: jco transpile of a component (once to
// warm jco up, then timed), the files written out, the module imported and instantiated with
// inert imports. Prints the milliseconds of the timed sequence, excluding Node's own start.
//   node wasm_jco_instantiate.mjs <third_party/node_modules> <component.wasm> <work dir>
import { readFileSync } from "node:fs";
import { instantiateTranspiled, jcoTranspile, transpileOptions } from "../tests/support/jco_host.mjs";

const [modules, wasmPath, work] = process.argv.slice(2);
const transpile = await jcoTranspile(modules);
const imports = new Proxy({}, { get: () => new Proxy({}, { get: () => () => undefined }) });

await transpile(readFileSync(wasmPath), transpileOptions);

const start = performance.now();
const { files } = await transpile(readFileSync(wasmPath), transpileOptions);
const instance = await instantiateTranspiled(files, work, imports);
if (!(instance.extensionApi ?? instance["tarn:extension/extension-api@0.1.0"])) throw new Error("no export");
console.log((performance.now() - start).toFixed(3));
