// Independent check of what the browser tools did: chrome-remote-interface attaches to the same
// browser through the port its profile's DevToolsActivePort file names, opens its own session
// on the page with the given title and prints what it sees there as one JSON line: the focused
// element, the values of the form fields and the text of every other element with an id.
//   node cri_oracle.cjs <chrome-remote-interface dir> <profile dir> <page title>
const fs = require('fs');
const path = require('path');
const [modulePath, profileDir, pageTitle] = process.argv.slice(2);
const CDP = require(modulePath);

const probe = `(() => {
  const a = document.activeElement;
  const focused = a && a !== document.body && a !== document.documentElement
    ? { tag: a.tagName.toLowerCase(), ref: a.getAttribute('data-tarn-ref'),
        value: 'value' in a ? a.value : null }
    : null;
  const fields = [...document.querySelectorAll('input,textarea')].map((e) => e.value);
  const ids = {};
  for (const e of document.querySelectorAll('[id]:not(input):not(textarea)'))
    ids[e.id] = e.textContent;
  return { url: location.href, title: document.title, focused, fields, ids };
})()`;

(async () => {
  const [port, browserPath] = fs
    .readFileSync(path.join(profileDir, 'DevToolsActivePort'), 'utf8')
    .split('\n');
  const options = { host: '127.0.0.1', port: Number(port) };
  const version = await CDP.Version(options);
  const targets = await CDP.List(options);
  const page = targets.find((t) => t.type === 'page' && t.title === pageTitle);
  if (!page) throw new Error('no page titled ' + pageTitle);
  const client = await CDP({ ...options, target: page });
  try {
    const { result, exceptionDetails } = await client.Runtime.evaluate({
      expression: probe,
      returnByValue: true,
    });
    if (exceptionDetails) throw new Error(exceptionDetails.text);
    const observed = result.value;
    // The port file's browser endpoint is the one the browser itself reports.
    observed.sameBrowser = version.webSocketDebuggerUrl.endsWith(browserPath.trim());
    console.log(JSON.stringify(observed));
  } finally {
    await client.close();
  }
})().catch((e) => {
  console.error(String(e));
  process.exit(1);
});
