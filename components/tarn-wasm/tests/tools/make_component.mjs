// Builds a test extension component: C stubs for every function of the WIT's extension-api
// (zeroed return areas are valid defaults), with the test's own C functions in place of stubs,
// compiled by clang-14 and wrapped by jco.
//   node make_component.mjs <request.json>
// request: { jco, witPath, world, overridesPath, out, stringEncoding? }
// An override is a C function named tx_<export name with '-' as '_'>. Overrides that mention
// TX_CUSTOM_REALLOC define cabi_realloc themselves (tx_bump allocates from the guest's heap).
// Overrides that define TX_ANSWER(k) make every stub with a result return TX_ANSWER(k) instead of
// the zeroed area, k being the function's position in the interface.
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";

const req = JSON.parse(readFileSync(process.argv[2], "utf8"));
const { componentEmbed, componentNew } = await import(req.jco);
const wit = readFileSync(req.witPath, "utf8");
const overrides = req.overridesPath ? readFileSync(req.overridesPath, "utf8") : "";

// Type definitions of our WIT subset: records, enums and type aliases, by name.
const defs = new Map();
for (const m of wit.matchAll(/record ([a-z0-9-]+) \{([^}]*)\}/g)) {
  const fields = splitArgs(m[2]).map((f) => f.slice(f.indexOf(":") + 1).trim());
  defs.set(m[1], { kind: "record", fields });
}
for (const m of wit.matchAll(/enum ([a-z0-9-]+) \{([^}]*)\}/g)) defs.set(m[1], { kind: "enum" });
for (const m of wit.matchAll(/type ([a-z0-9-]+) = ([^;]+);/g))
  defs.set(m[1], { kind: "alias", to: m[2].trim() });

function splitArgs(s) {
  const out = [];
  let depth = 0, cur = "";
  for (const ch of s) {
    if (ch === "<") depth++;
    if (ch === ">") depth--;
    if (ch === "," && depth === 0) { out.push(cur.trim()); cur = ""; } else cur += ch;
  }
  if (cur.trim()) out.push(cur.trim());
  return out;
}

function join2(a, b) {
  if (a === b) return a;
  if ((a === "i32" && b === "f32") || (a === "f32" && b === "i32")) return "i32";
  return "i64";
}
function joinLists(a, b) {
  const out = [];
  for (let i = 0; i < Math.max(a.length, b.length); i++)
    out.push(i < a.length && i < b.length ? join2(a[i], b[i]) : (a[i] ?? b[i]));
  return out;
}

function flat(t) {
  t = t.trim();
  if (["bool", "u8", "s8", "u16", "s16", "u32", "s32", "char"].includes(t)) return ["i32"];
  if (t === "u64" || t === "s64") return ["i64"];
  if (t === "f32") return ["f32"];
  if (t === "f64") return ["f64"];
  if (t === "string" || t.startsWith("list<")) return ["i32", "i32"];
  if (t.startsWith("option<")) return ["i32", ...flat(t.slice(7, -1))];
  if (t.startsWith("tuple<")) return splitArgs(t.slice(6, -1)).flatMap(flat);
  if (t.startsWith("result<")) {
    const [ok, err] = splitArgs(t.slice(7, -1));
    return ["i32", ...joinLists(ok && ok !== "_" ? flat(ok) : [], err ? flat(err) : [])];
  }
  const d = defs.get(t);
  if (!d) throw new Error("unknown type " + t);
  if (d.kind === "enum") return ["i32"];
  if (d.kind === "alias") return flat(d.to);
  return d.fields.flatMap(flat);
}

const ctype = { i32: "int", i64: "long long", f32: "float", f64: "double" };
const iface = wit.match(/interface extension-api \{([\s\S]*?)\n\}/)[1];
const pkg = wit.match(/package ([^;]+);/)[1];
const [pkgName, version] = pkg.split("@");
let c = `#define EXPORT(name) __attribute__((export_name(name)))
typedef unsigned long size_t;
static _Alignas(8) unsigned char tx_zero_area[1024];
static unsigned char tx_heap[1 << 20];
static size_t tx_heap_top = 16;
static void* tx_bump(size_t align, size_t size) {
  tx_heap_top = (tx_heap_top + align - 1) & ~(align - 1);
  void* p = tx_heap + tx_heap_top;
  tx_heap_top += size;
  return p;
}
${/\bTX_CUSTOM_REALLOC\b/.test(overrides) ? "" : `EXPORT("cabi_realloc") void* cabi_realloc(void* old, size_t old_size, size_t align, size_t size) {
  (void)old; (void)old_size;
  return tx_bump(align, size);
}`}
${overrides}
`;
const answers = /\bTX_ANSWER\b/.test(overrides);
let ordinal = -1;
for (const m of iface.matchAll(/^\s*([a-z0-9-]+): func\((.*?)\)( -> (.*))?;$/gm)) {
  const name = m[1];
  ordinal++;
  const params = m[2] ? splitArgs(m[2]).map((p) => p.slice(p.indexOf(":") + 1).trim()) : [];
  const result = m[4];
  let fp = params.flatMap(flat);
  if (fp.length > 16) fp = ["i32"];
  const cname = "tx_" + name.replaceAll("-", "_");
  const exportName = `${pkgName}/extension-api@${version}#${name}`;
  const ret = result ? "void*" : "void";
  const args = fp.length ? fp.map((t, i) => `${ctype[t]} a${i}`).join(", ") : "void";
  if (!new RegExp(`\\b${cname}\\(`).test(overrides)) {
    const body = fp.map((_, i) => `(void)a${i};`).join(" ");
    c += `${ret} ${cname}(${args}) { ${body} ${!result ? "" : answers ? `return TX_ANSWER(${ordinal});` : "return tx_zero_area;"} }\n`;
  }
  c += `EXPORT("${exportName}") ${ret} tx_export_${cname.slice(3)}(${args}) { ${result ? "return " : ""}${cname}(${fp.map((_, i) => `a${i}`).join(", ")}); }\n`;
}

const dir = mkdtempSync(join(tmpdir(), "tarn-component-"));
try {
  writeFileSync(join(dir, "guest.c"), c);
  execFileSync("clang-14", ["--target=wasm32", "-O1", "-nostdlib", "-fuse-ld=lld",
    "-Wl,--no-entry", "-o", join(dir, "guest.wasm"), join(dir, "guest.c")],
    { stdio: ["ignore", "inherit", "inherit"] });
  const core = readFileSync(join(dir, "guest.wasm"));
  const embedded = await componentEmbed({ binary: core, witSource: wit, world: req.world,
    stringEncoding: req.stringEncoding });
  const component = await componentNew(embedded);
  writeFileSync(req.out, component);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
