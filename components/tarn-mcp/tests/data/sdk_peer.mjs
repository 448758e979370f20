// The MCP SDK's own stdio client as an oracle: lists a server's tools and makes the given calls.
// argv: <node_modules dir> <server script> <json calls: [{"name","arguments"}]> [server args...]
import {createRequire} from "node:module";
import path from "node:path";

const [modules, server, callsJson, ...serverArgs] = process.argv.slice(2);
const require = createRequire(path.join(modules, "x.js"));
const {Client} = await import(require.resolve("@modelcontextprotocol/sdk/client/index.js"));
const {StdioClientTransport} =
    await import(require.resolve("@modelcontextprotocol/sdk/client/stdio.js"));

const client = new Client({name : "tarn", version : "0.2.0"});
await client.connect(new StdioClientTransport(
    {command : process.execPath, args : [ server, ...serverArgs ], stderr : "ignore"}));
const tools = (await client.listTools()).tools.map(t => t.name);
const results = [];
for (const call of JSON.parse(callsJson)) {
  const r = await client.callTool({name : call.name, arguments : call.arguments});
  const text = (r.content ?? [])
                   .map(c => c.text ?? (c.type ? `[${c.type}]` : null))
                   .filter(x => x !== null)
                   .join("\n");
  results.push({text, isError : r.isError === true});
}
process.stdout.write(JSON.stringify({tools, results}));
await client.close();
