// The peer of the bridge benchmark: vscode-jsonrpc driving clangd over stdio. Starts clangd,
// initializes, opens the file, then times N hover requests and prints the mean seconds of one.
//   node wasm_bridges_peer.mjs <node_modules> <file> <line> <character> <count>
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { dirname } from "node:path";

const [modules, file, line, character, count] = process.argv.slice(2);
const require = createRequire(modules + "/");
const rpc = require("vscode-jsonrpc/node");
const server = spawn("clangd", [], { stdio: ["pipe", "pipe", "ignore"] });
const conn = rpc.createMessageConnection(
  new rpc.StreamMessageReader(server.stdout),
  new rpc.StreamMessageWriter(server.stdin),
);
conn.listen();
const uri = "file://" + file;
await conn.sendRequest("initialize", {
  processId: process.pid,
  rootUri: "file://" + dirname(file),
  capabilities: {},
});
conn.sendNotification("initialized", {});
conn.sendNotification("textDocument/didOpen", {
  textDocument: { uri, languageId: "c", version: 1, text: readFileSync(file, "utf8") },
});
const params = { textDocument: { uri }, position: { line: +line, character: +character } };
await conn.sendRequest("textDocument/hover", params); // warm: the file is parsed
const t = process.hrtime.bigint();
for (let i = 0; i < +count; ++i) await conn.sendRequest("textDocument/hover", params);
console.log(Number(process.hrtime.bigint() - t) / 1e9 / +count);
server.kill();
process.exit(0);
