// Reference client for browser-bench: Node drives a Chromium of its own over the DevTools pipe
// (--remote-debugging-pipe, descriptors 3 and 4, NUL-separated JSON), the transport our session
// uses, with the same steps.
//   node browser_pipe.cjs <browser> <profile dir> eval <url> <expression file> <bare|domains>
//     opens a page on <url> (domains: Page, Runtime and Network enabled on its session, the state
//     ours keeps) and, for every line n read from standard input, runs the expression n times
//     with returnByValue and prints the microseconds taken;
//   node browser_pipe.cjs <browser> <profile dir> launch <expression file>
//     for every line n, n times: starts the browser, greets it (Browser.getVersion), auto-attaches
//     targets paused, creates a page, guards its session (Fetch.enable, then
//     Runtime.runIfWaitingForDebugger), enables Page, Runtime and Network and runs the expression
//     once; prints the microseconds from start to that answer, summed; the browser is killed
//     between launches, outside the time.
// Prints "ready" first.
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const [browser, profileRoot, mode, ...rest] = process.argv.slice(2);

let launches = 0;
function start() {
  const profile = path.join(profileRoot, 'ref-' + launches++);
  const child = spawn(browser, ['--remote-debugging-pipe', '--user-data-dir=' + profile,
    '--no-first-run', '--no-default-browser-check', '--disable-background-networking',
    'about:blank', '--headless=new'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'], detached: true });
  const out = child.stdio[3], inp = child.stdio[4];
  const pending = new Map();
  const listeners = []; // every event, for good
  const waiters = []; // the first event each matches
  let buf = Buffer.alloc(0);
  let id = 0;
  inp.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    let at;
    while ((at = buf.indexOf(0)) >= 0) {
      const msg = JSON.parse(buf.subarray(0, at).toString());
      buf = buf.subarray(at + 1);
      if (msg.id !== undefined && pending.has(msg.id)) {
        pending.get(msg.id)(msg);
        pending.delete(msg.id);
      } else if (msg.method) {
        for (const l of listeners) l(msg);
        for (const w of waiters.splice(0)) if (!w(msg)) waiters.push(w);
      }
    }
  });
  const send = (method, params = {}, sessionId, withId = ++id) => {
    const m = { id: withId, method, params };
    if (sessionId) m.sessionId = sessionId;
    out.write(JSON.stringify(m) + '\0');
    return new Promise((r) => pending.set(withId, r));
  };
  const event = (match) => new Promise((r) => waiters.push((m) => (match(m) ? (r(m), true) : false)));
  const stop = () => new Promise((r) => {
    child.on('exit', () => { fs.rmSync(profile, { recursive: true, force: true }); r(); });
    process.kill(-child.pid, 'SIGKILL');
  });
  return { send, event, stop, listen: (l) => listeners.push(l) };
}

// The steps of our session's open, up to a page session that runs and has its domains on.
async function openPage(b) {
  await b.send('Browser.getVersion', {}, undefined, 0);
  const attached = [];
  b.listen((m) => {
    if (m.method !== 'Target.attachedToTarget') return;
    const s = m.params.sessionId;
    attached.push(m);
    b.send('Fetch.enable', { patterns: [{ urlPattern: 'file:*' }] }, s)
      .then((r) => r.error || b.send('Runtime.runIfWaitingForDebugger', {}, s));
  });
  await b.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: true, flatten: true });
  const { result } = await b.send('Target.createTarget', { url: 'about:blank' });
  let mine = attached.find((m) => m.params.targetInfo.targetId === result.targetId);
  if (!mine) mine = await b.event((m) => m.method === 'Target.attachedToTarget' &&
    m.params.targetInfo.targetId === result.targetId);
  const s = mine.params.sessionId;
  for (const d of ['Page.enable', 'Runtime.enable', 'Network.enable']) await b.send(d, {}, s);
  return s;
}

(async () => {
  const lines = readline.createInterface({ input: process.stdin });
  if (mode === 'eval') {
    const [url, exprFile, domains] = rest;
    const expression = fs.readFileSync(exprFile, 'utf8');
    const b = start();
    const s = await openPage(b);
    const loaded = b.event((m) => m.method === 'Page.loadEventFired' && m.sessionId === s);
    await b.send('Page.navigate', { url }, s);
    await loaded;
    if (domains !== 'domains')
      for (const d of ['Page.disable', 'Runtime.disable', 'Network.disable']) await b.send(d, {}, s);
    console.log('ready');
    for await (const line of lines) {
      const n = Number(line);
      const t0 = process.hrtime.bigint();
      for (let i = 0; i < n; i++)
        await b.send('Runtime.evaluate', { expression, returnByValue: true }, s);
      console.log((Number(process.hrtime.bigint() - t0) / 1000).toFixed(1));
    }
    await b.stop();
  } else {
    const expression = fs.readFileSync(rest[0], 'utf8');
    console.log('ready');
    for await (const line of lines) {
      let total = 0n;
      for (let i = 0; i < Number(line); i++) {
        const t0 = process.hrtime.bigint();
        const b = start();
        const s = await openPage(b);
        await b.send('Runtime.evaluate', { expression, returnByValue: true }, s);
        total += process.hrtime.bigint() - t0;
        await b.stop();
      }
      console.log((Number(total) / 1000).toFixed(1));
    }
  }
  process.exit(0);
})().catch((e) => {
  console.error(String(e));
  process.exit(1);
});
