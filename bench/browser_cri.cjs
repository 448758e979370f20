// Reference client for browser-bench: chrome-remote-interface on the same browser runs the same
// expression n times in the page whose URL starts with "data:" and prints microseconds per call.
const [modulePath, port, n, exprFile] = process.argv.slice(2);
const CDP = require(modulePath);
const expression = require('fs').readFileSync(exprFile, 'utf8');
(async () => {
  const client = await CDP({
    port: Number(port),
    target: (ts) => ts.find((t) => t.type === 'page' && t.url.startsWith('data:')),
  });
  const start = process.hrtime.bigint();
  for (let i = 0; i < Number(n); i++)
    await client.Runtime.evaluate({ expression, returnByValue: true });
  const us = Number(process.hrtime.bigint() - start) / 1000 / Number(n);
  await client.close();
  console.log(us.toFixed(1));
})().catch((e) => {
  console.error(String(e));
  process.exit(1);
});
