// Runs a component under jco transpile on Node and prints what every requested export returns, as
// jco's JavaScript values written in one fixed JSON form: object keys sorted, undefined as null,
// BigInt and typed arrays as {"$big": digits} and plain arrays, a result export's outcome as
// {"ok": value} or {"err": payload}. One line per call: "<export name> <json>".
//   node lift_oracle.mjs <third_party/node_modules> <component.wasm> <work dir> <request.json>
// request: { calls: [{ name, args }] }; in args, {"$big": digits} is a BigInt, {"$u8": [..]} (and
// the other typed-array names) a typed array, and null an absent option.
import { readFileSync } from "node:fs";
import { jcoTranspile, runWithJco } from "../../../../tests/support/jco_host.mjs";

const [modules, wasmPath, work, requestPath] = process.argv.slice(2);
const transpile = await jcoTranspile(modules);

const typed = { $u8: Uint8Array, $s8: Int8Array, $u16: Uint16Array, $s16: Int16Array,
                $u32: Uint32Array, $s32: Int32Array, $f32: Float32Array, $f64: Float64Array,
                $u64: BigUint64Array, $s64: BigInt64Array };
const request = JSON.parse(readFileSync(requestPath, "utf8"), (_, v) => {
  if (v === null) return undefined;
  if (v && typeof v === "object" && !Array.isArray(v)) {
    const [key] = Object.keys(v);
    if (key === "$big") return BigInt(v.$big);
    if (key in typed) return typed[key].from(v[key], (x) => (key.endsWith("64") && key !== "$f64" ? BigInt(x) : x));
  }
  return v;
});

const imports = new Proxy({}, { get: () => ({}) });
const instance = await runWithJco(transpile, wasmPath, work, imports);
const api = instance.extensionApi ?? instance["tarn:extension/extension-api@0.1.0"];

function write(v) {
  if (v === undefined || v === null) return "null";
  if (typeof v === "bigint") return JSON.stringify({ $big: v.toString() });
  if (typeof v === "number" || typeof v === "string" || typeof v === "boolean") return JSON.stringify(v);
  if (ArrayBuffer.isView(v) || Array.isArray(v)) return "[" + Array.from(v, write).join(",") + "]";
  return "{" + Object.keys(v).sort().map((k) => JSON.stringify(k) + ":" + write(v[k])).join(",") + "}";
}

const camel = (name) => name.replace(/-([a-z0-9])/g, (_, c) => c.toUpperCase());
for (const { name, args, result } of request.calls) {
  let out;
  try {
    const value = api[camel(name)](...(args ?? []));
    out = result ? write({ ok: value }) : write(value);
  } catch (e) {
    if (!result || !e || e.constructor?.name !== "ComponentError") throw e;
    out = write({ err: e.payload });
  }
  console.log(name + " " + out);
}
