// The Node peer of the extension-load benchmark: jco transpile of a component, then instantiate
// it with the WASI shim and inert host functions, then call activate. Prints the milliseconds of
// that whole sequence, excluding Node's own start.
//   node wasm_runtime_jco.mjs <third_party/node_modules> <component.wasm> <work dir>
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";

const [modules, wasmPath, work] = process.argv.slice(2);
const { transpile } = await import(join(modules, "@bytecodealliance/jco/dist/api.js"));
const shim = await import(join(modules, "@bytecodealliance/preview2-shim/dist/nodejs/index.js"));

const inert = new Proxy({}, { get: () => () => undefined });
const imports = new Proxy({}, {
  get(_, key) {
    const name = String(key).replace(/@.*$/, "");
    if (name.startsWith("wasi:")) {
      const [pkg, iface] = name.slice(5).split("/");
      return shim[pkg][iface.replace(/-([a-z])/g, (_, c) => c.toUpperCase())];
    }
    return name === "tarn:extension/host-api" ? inert : {};
  },
});

const start = performance.now();
const bytes = readFileSync(wasmPath);
const { files } = await transpile(bytes, { name: "ext", instantiation: { tag: "async" },
                                           noTypescript: true, quiet: true });
for (const [file, data] of Object.entries(files)) {
  mkdirSync(dirname(join(work, file)), { recursive: true });
  writeFileSync(join(work, file), data);
}
const mod = await import(pathToFileURL(join(work, "ext.js")).href + "?" + Date.now());
const instance = await mod.instantiate(
  (file) => WebAssembly.compile(readFileSync(join(work, file))), imports);
const api = instance.extensionApi ?? instance["tarn:extension/extension-api@0.1.0"];
api.activate();
console.log((performance.now() - start).toFixed(3));
