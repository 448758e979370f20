// Builds a test extension from JavaScript with componentize-js: every export of the WIT's
// extension-api answers its empty value; `activate` and `get-name` print a line to standard
// output, and `get-name` answers "js-ext".
//   node make_js_component.mjs <componentize.js> <world.wit> <out.wasm>
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";

const [componentizePath, witPath, out] = process.argv.slice(2);
const wit = readFileSync(witPath, "utf8");
const iface = wit.match(/interface extension-api \{([\s\S]*?)\n\}/)[1];
const camel = (s) => s.replace(/-([a-z0-9])/g, (_, c) => c.toUpperCase());

function empty(result) {
  if (!result || result.startsWith("option<") || result === "result<_, string>") return "undefined";
  if (result.startsWith("list<") || result.startsWith("result<list<notebook-cell>")) return "[]";
  if (result === "string" || result === "result<string, string>") return '""';
  if (result === "result<list<u8>, string>") return "new Uint8Array()";
  if (result === "notebook-cell-output") return "{ items: [] }";
  throw new Error("no empty value for " + result);
}

let body = "";
for (const m of iface.matchAll(/^\s*([a-z0-9-]+): func\((.*?)\)( -> (.*))?;$/gm)) {
  if (m[1] === "activate") body += `  activate() { console.log("activated from js"); },\n`;
  else if (m[1] === "get-name") body += `  getName() { console.log("hello from js"); return "js-ext"; },\n`;
  else body += `  ${camel(m[1])}() { return ${empty(m[4])}; },\n`;
}
const source = join(dirname(out), "extension.js");
writeFileSync(source, `export const extensionApi = {\n${body}};\n`);
const { componentize } = await import(componentizePath);
const { component } = await componentize({
  sourcePath: source,
  witWorld: wit,
  worldName: "extension",
  disableFeatures: ["http", "fetch-event"],
});
writeFileSync(out, component);
