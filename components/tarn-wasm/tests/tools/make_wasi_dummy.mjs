// Builds a component that imports the whole of WASI preview 2 (the wasi:cli/imports world of
// jco's WIT at the given version) and does nothing: every import as the standard declares it.
//   node make_wasi_dummy.mjs <jco api.js> <jco wit/builtin/<version> folder> <version> <out.wasm>
import { cpSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [jco, witRoot, version, out] = process.argv.slice(2);
const { componentEmbed, componentNew } = await import(jco);
const dir = mkdtempSync(join(tmpdir(), "tarn-wasi-dummy-"));
try {
  cpSync(witRoot, join(dir, "deps"), { recursive: true });
  rmSync(join(dir, "deps", "wasi-http"), { recursive: true, force: true });
  writeFileSync(join(dir, "world.wit"),
    `package test:wasi-guest;\nworld guest {\n  include wasi:cli/imports@${version};\n}\n`);
  const embedded = await componentEmbed({ dummy: true, witPath: dir, world: "guest" });
  writeFileSync(out, await componentNew(embedded));
} finally {
  rmSync(dir, { recursive: true, force: true });
}
