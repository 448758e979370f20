// Reference client for browser-bench: chrome-remote-interface attached to the same browser's page
// (the one whose URL starts with "data:") runs one expression with returnByValue, as our session
// does. Modes: "bare" evaluates on a session that enables nothing; "domains" first enables Page,
// Runtime and Network on its session, the state our session keeps. Prints "ready", then for every
// line n read from standard input runs the expression n times and prints the microseconds taken.
const [modulePath, port, exprFile, mode] = process.argv.slice(2);
const CDP = require(modulePath);
const expression = require('fs').readFileSync(exprFile, 'utf8');
(async () => {
  const client = await CDP({
    port: Number(port),
    target: (ts) => ts.find((t) => t.type === 'page' && t.url.startsWith('data:')),
  });
  if (mode === 'domains') {
    await client.Page.enable();
    await client.Runtime.enable();
    await client.Network.enable();
  }
  const lines = require('readline').createInterface({ input: process.stdin });
  console.log('ready');
  for await (const line of lines) {
    const n = Number(line);
    const start = process.hrtime.bigint();
    for (let i = 0; i < n; i++) await client.Runtime.evaluate({ expression, returnByValue: true });
    console.log((Number(process.hrtime.bigint() - start) / 1000).toFixed(1));
  }
  await client.close();
})().catch((e) => {
  console.error(String(e));
  process.exit(1);
});
