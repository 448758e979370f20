// The reference for the language-feature commands: runs the same extension components under
// jco (transpiled to JavaScript on Node, inert host functions, the WASI shim) and applies the
// commands' merge rules and JSON forms. Prints one line per call: "ok <json>" or "err <text>".
//   node wasm_provider_oracle.mjs <third_party/node_modules> <work dir> <request.json>
// request: { extensions: [{ id, path }], calls: [{ command, args }], repeat? }
// With `repeat`, each call is run once more and then `repeat` times, and its line is
// "time <milliseconds per call, reply text included>" instead (the benchmarks' peer).
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";

const [modules, work, requestPath] = process.argv.slice(2);
const request = JSON.parse(readFileSync(requestPath, "utf8"));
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

// Loaded extensions in load order; a store that trapped refuses every later call.
// A file loaded twice is transpiled once and instantiated twice.
const loaded = [];
const transpiled = new Map();
for (const [k, ext] of request.extensions.entries()) {
  if (!transpiled.has(ext.path)) {
    const dir = join(work, "ext" + k);
    const { files } = await transpile(readFileSync(ext.path), {
      name: "ext", instantiation: { tag: "async" }, noTypescript: true, quiet: true });
    for (const [file, data] of Object.entries(files)) {
      mkdirSync(dirname(join(dir, file)), { recursive: true });
      writeFileSync(join(dir, file), data);
    }
    transpiled.set(ext.path, { dir, mod: await import(pathToFileURL(join(dir, "ext.js")).href) });
  }
  const { dir, mod } = transpiled.get(ext.path);
  const instance = await mod.instantiate(
    (file) => WebAssembly.compile(readFileSync(join(dir, file))), imports);
  const api = instance.extensionApi ?? instance["tarn:extension/extension-api@0.1.0"];
  api.activate();
  loaded.push({ id: ext.id, api, trapped: false });
}

// A guest call: { ok: value } or { fail: text }.
function call(ext, name, ...args) {
  if (ext.trapped) return { fail: "trapped" };
  try {
    return { ok: ext.api[name](...args) };
  } catch (e) {
    if (e && e.constructor && e.constructor.name === "ComponentError") return { err: e.payload };
    ext.trapped = true;
    return { fail: String(e) };
  }
}

// JSON writer with the host's float layout: shortest digits, ".0" on integral values, exponent
// form outside 1e-5..1e16, null for NaN and infinities.
class F { constructor(v) { this.v = v; } }
function float(v) {
  if (!Number.isFinite(v)) return "null";
  if (Object.is(v, -0)) return "-0.0";
  const a = Math.abs(v);
  if (a !== 0 && (a >= 1e16 || a < 1e-5)) {
    let [m, e] = v.toExponential().split("e");
    return m + "e" + (e.startsWith("-") ? e : "+" + e.replace("+", ""));
  }
  const s = String(v);
  return Number.isInteger(v) ? s + ".0" : s;
}
function write(v) {
  if (v === null || v === undefined) return "null";
  if (v instanceof F) return float(v.v);
  if (typeof v === "number") return String(v);
  if (typeof v === "string" || typeof v === "boolean") return JSON.stringify(v);
  if (Array.isArray(v)) return "[" + v.map(write).join(",") + "]";
  // Generic objects are written with their keys in byte order; typed ones (Typed) as built.
  const keys = v instanceof Typed ? Object.keys(v) : Object.keys(v).sort();
  return "{" + keys.map((k) => JSON.stringify(k) + ":" + write(v[k])).join(",") + "}";
}
class Typed {}
function typed(fields) { return Object.assign(new Typed(), fields); }

const position = (p) => ({ line: p.line, character: p.character });
const range = (r) => ({ start: position(r.start), end: position(r.end) });
const location = (l) => ({ uri: l.uri, range: range(l.range) });
const opt = (v) => (v === undefined ? null : v);
const symbol = (s) => ({ name: s.name, detail: opt(s.detail), kind: s.kind, range: range(s.range),
                         selectionRange: range(s.selectionRange) });
const item = (it, fanOut) => ({
  label: it.label, kind: opt(it.kind), detail: opt(it.detail), documentation: opt(it.documentation),
  insertText: it.insertText ?? it.label,
  sortText: fanOut ? "0" + (it.sortText ?? it.label) : opt(it.sortText),
  filterText: opt(it.filterText),
});
const hover = (h) => typed({ contents: [...h.contents], range: h.range ? range(h.range) : null });
const color = (c) => ({ range: range(c.range), color: { red: new F(c.red), green: new F(c.green),
                        blue: new F(c.blue), alpha: new F(c.alpha) } });
const tokens = (t) => ({ data: [...t.data], resultId: opt(t.resultId) });

function doc(a) { return { uri: a.uri, languageId: a.languageId, version: a.version }; }
function pos(a) { return { line: a.line, character: a.character }; }

function concat(name, args, convert, logged) {
  const out = [];
  for (const ext of loaded) {
    const r = call(ext, name, ...args);
    if (r.ok !== undefined) out.push(...r.ok.map(convert));
  }
  return { ok: out };
}
function first(name, args, counts, convert) {
  for (const ext of loaded) {
    const r = call(ext, name, ...args);
    if (r.ok !== undefined && r.ok !== null && counts(r.ok)) return { ok: convert(r.ok) };
  }
  return { ok: null };
}
function single(a, name, args, failure, convert) {
  const ext = loaded.find((e) => e.id === a.params.extensionId);
  if (!ext) return { err: "extension not loaded: " + a.params.extensionId };
  const r = call(ext, name, ...args);
  if (r.ok === undefined) return { err: failure };
  return { ok: convert(r.ok) };
}

const commands = {
  wasm_provide_definition_all: (a) => concat("provideDefinition", [doc(a), pos(a)], location),
  wasm_provide_declaration_all: (a) => concat("provideDeclaration", [doc(a), pos(a)], location),
  wasm_provide_document_symbols_all: (a) => concat("provideDocumentSymbols", [doc(a)], symbol),
  wasm_provide_document_colors_all: (a) => concat("provideDocumentColors", [doc(a)], color),
  wasm_provide_hover_all: (a) =>
    first("provideHover", [doc(a), pos(a)], (h) => h.contents.length > 0, hover),
  wasm_provide_semantic_tokens_all: (a) =>
    first("provideSemanticTokens", [doc(a)], () => true, tokens),
  wasm_provide_completion_all: (a) => {
    const items = [];
    let incomplete = false;
    for (const ext of loaded) {
      const r = call(ext, "provideCompletion", doc(a), pos(a));
      if (r.ok === undefined || r.ok === null) continue;
      incomplete ||= r.ok.isIncomplete;
      items.push(...r.ok.items.map((it) => item(it, true)));
    }
    return { ok: items.length ? typed({ items, isIncomplete: incomplete }) : null };
  },
  wasm_execute_command_all: (a) => {
    const out = [];
    for (const ext of loaded) {
      const r = call(ext, "executeCommand", a.commandId, a.args);
      if (r.ok !== undefined) out.push({ extensionId: ext.id, result: r.ok });
    }
    return { ok: out };
  },
  wasm_provide_completion: (a) => single(a, "provideCompletion", [doc(a.params), pos(a.params)],
    "completion call failed", (l) => l == null ? null :
      typed({ items: l.items.map((it) => item(it, false)), isIncomplete: l.isIncomplete })),
  wasm_provide_hover: (a) => single(a, "provideHover", [doc(a.params), pos(a.params)],
    "hover call failed", (h) => (h == null ? null : hover(h))),
  wasm_provide_references: (a) => single(a, "provideReferences", [doc(a.params), pos(a.params)],
    "references call failed", (l) => l.map(location)),
  wasm_get_extension_metadata: (a) => {
    const ext = loaded.find((e) => e.id === a.extensionId);
    if (!ext) return { err: "extension not loaded: " + a.extensionId };
    const get = (name, fallback) => {
      const r = call(ext, name);
      return r.ok === undefined ? fallback : r.ok;
    };
    const name = get("getName", ""), displayName = get("getDisplayName", "");
    const version = get("getVersion", ""), publisher = get("getPublisher", "");
    const activationEvents = get("getActivationEvents", []), commands = get("getCommands", []);
    const languages = get("getLanguages", []), legend = get("getSemanticTokensLegend", null);
    return { ok: {
      id: a.extensionId, name, displayName, version, publisher, activationEvents: [...activationEvents],
      commands: commands.map((c) => ({ id: c.id, title: c.title })), languages: [...languages],
      semanticTokensLegend: legend == null ? null :
        { tokenTypes: [...legend.tokenTypes], tokenModifiers: [...legend.tokenModifiers] },
    } };
  },
};

const run = (c) => {
  const r = commands[c.command](c.args);
  return r.err !== undefined ? "err " + r.err : "ok " + write(r.ok);
};
for (const c of request.calls) {
  if (request.repeat) {
    run(c);
    const start = performance.now();
    for (let i = 0; i < request.repeat; i++) run(c);
    console.log("time " + ((performance.now() - start) / request.repeat).toFixed(4));
    continue;
  }
  const r = commands[c.command](c.args);
  console.log(r.err !== undefined ? "err " + r.err : "ok " + write(r.ok));
}
