// Runs a component the way a JavaScript host does with jco: transpiled into ES modules, written
// out, imported and instantiated. Shared by the jco oracles of the tests and the Node peers of
// the benchmarks.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";

// jco's transpile API from the pinned package under `modules` (third_party/node_modules).
export async function jcoTranspile(modules) {
  return (await import(join(modules, "@bytecodealliance/jco/dist/api.js"))).transpile;
}

export const transpileOptions = { name: "ext", instantiation: { tag: "async" }, noTypescript: true, quiet: true };

// Writes the transpiled `files` into `work`, imports them and instantiates with `imports`.
export async function instantiateTranspiled(files, work, imports) {
  for (const [file, data] of Object.entries(files)) {
    mkdirSync(dirname(join(work, file)), { recursive: true });
    writeFileSync(join(work, file), data);
  }
  const mod = await import(pathToFileURL(join(work, "ext.js")).href);
  return mod.instantiate((file) => WebAssembly.compile(readFileSync(join(work, file))), imports);
}

// The transpile, write, import and instantiate of `wasmPath` in one step.
export async function runWithJco(transpile, wasmPath, work, imports) {
  const { files } = await transpile(readFileSync(wasmPath), transpileOptions);
  return instantiateTranspiled(files, work, imports);
}
