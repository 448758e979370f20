'use strict';
// tarn extension host: runs the packaged (Node.js) extensions for the web interface.
//
// Started by the core with the seven variables TARN_EXTENSIONS_DIR, TARN_BUILTIN_EXTENSIONS_DIR,
// TARN_GLOBAL_STORAGE_DIR, TARN_EXTENSION_SEARCH_PATHS (a JSON array), TARN_INIT_DATA_FILE,
// TARN_SESSION_ID and NODE_ENV. It reads the init-data file, listens for WebSocket connections
// on 127.0.0.1 only (an ephemeral port) and writes {"port":N} as the one and only line of its
// standard output; everything else written there (console output and `process.stdout` writes of
// the host and of every extension) goes to standard error. The core closes its end of standard
// output once it has the port, so a later write there would fail and, unhandled, end the host.
//
// It ends when its standard input reaches end of stream (the core keeps the other end open for
// the host's life) or when the process named by the init data's "parentPid" is gone (checked
// every second).
//
// Protocol, JSON text messages over the WebSocket:
//   1. The first message, within 5 seconds, must be {"type":"hello","sessionId":<TARN_SESSION_ID>};
//      anything else closes the connection with status 1008. Nothing else is handled before it.
//      Answer: {"type":"ready","sessionId":…,"pid":…,"extensionCount":…}.
//   2. Then requests {"id":<number>,"type":…,…}, each answered by {"id":…,"ok":<result>} or
//      {"id":…,"error":"<text>"}:
//      - {"type":"listExtensions"}: [{"id","location","isBuiltin","active"}] in init-data order;
//      - {"type":"activate","extensionId"}: loads the extension's entry ("main", else "browser";
//        it must lie inside the extension folder), calls its activate(context) and waits for a
//        returned promise. Result {"activationTimeMs":<number>}; an extension already active
//        answers its first activation time again. The context carries extensionPath,
//        extensionUri, globalStoragePath, globalStorageUri, storagePath (null: no workspace),
//        logPath, subscriptions and extensionMode;
//      - {"type":"deactivate","extensionId"}: calls deactivate() (waiting for a promise) and
//        disposes the context's subscriptions. Result null; an inactive extension is no error.
//   Malformed requests and unknown types are answered with an error when they carry an id.

const fs = require('fs');
const path = require('path');
const { performance } = require('perf_hooks');

// Standard output carries the port line only, written straight to descriptor 1 below: from here
// on `process.stdout` is standard error, for the host and for every extension it loads.
Object.defineProperty(process, 'stdout', {
  configurable: true,
  enumerable: true,
  get: () => process.stderr,
});
for (const name of ['log', 'info', 'warn', 'debug', 'trace']) console[name] = console.error;
// A standard error the core no longer reads (it is ending) must not end the host by itself: the
// end of standard input does that.
process.stderr.on('error', () => {});

const { Server: WebSocketServer } = require('ws');

const sessionId = process.env.TARN_SESSION_ID || '';
const initFile = process.env.TARN_INIT_DATA_FILE;
const globalStorageDir = process.env.TARN_GLOBAL_STORAGE_DIR || '';

function fatal(message) {
  process.stderr.write(`[ext-host] ${message}\n`);
  process.exit(1);
}

if (!initFile) fatal('TARN_INIT_DATA_FILE is not set');
let initData;
try {
  initData = JSON.parse(fs.readFileSync(initFile, 'utf8'));
} catch (e) {
  fatal(`cannot read init data ${initFile}: ${e.message}`);
}

const extensions = new Map(); // id -> { description, active, module, context, activationTimeMs }
for (const d of initData.extensions || []) {
  extensions.set(d.identifier.id, { description: d, active: false });
}

// --- End with the application -------------------------------------------------------------------

process.stdin.on('end', () => process.exit(0));
process.stdin.on('close', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
const parentPid = initData.parentPid;
if (Number.isInteger(parentPid) && parentPid > 0) {
  setInterval(() => {
    try {
      process.kill(parentPid, 0);
    } catch (e) {
      if (e.code === 'ESRCH') process.exit(0);
    }
  }, 1000).unref();
}

// --- Extensions ---------------------------------------------------------------------------------

function locationPath(description) {
  return description.extensionLocation.path;
}

// The entry file of an extension, only when it lies inside the extension folder.
function resolveEntry(description) {
  const pkg = description.packageJson || {};
  const entry = typeof pkg.main === 'string' ? pkg.main : pkg.browser;
  if (typeof entry !== 'string') throw new Error('extension has no entry');
  if (path.isAbsolute(entry)) throw new Error(`entry '${entry}' lies outside the extension`);
  const root = fs.realpathSync(locationPath(description));
  const joined = path.join(root, entry);
  const candidates = [joined];
  const ext = path.extname(joined);
  candidates.push(ext ? joined.slice(0, -ext.length) + '.js' : joined + '.js');
  for (const candidate of candidates) {
    let real;
    try {
      real = fs.realpathSync(candidate);
    } catch {
      continue;
    }
    if (!fs.statSync(real).isFile()) continue;
    if (real !== root && !real.startsWith(root + path.sep))
      throw new Error(`entry '${entry}' lies outside the extension`);
    return real;
  }
  throw new Error(`entry '${entry}' missing for extension ${description.identifier.id}`);
}

function makeContext(id, description) {
  const extensionPath = locationPath(description);
  const globalStoragePath = path.join(globalStorageDir, id);
  fs.mkdirSync(globalStoragePath, { recursive: true });
  const logsRoot = initData.logsLocation ? initData.logsLocation.path : '';
  return {
    extensionPath,
    extensionUri: { scheme: 'file', path: extensionPath },
    globalStoragePath,
    globalStorageUri: { scheme: 'file', path: globalStoragePath },
    storagePath: null,
    logPath: path.join(logsRoot, id),
    subscriptions: [],
    extensionMode: 1,
  };
}

async function activate(id) {
  const ext = extensions.get(id);
  if (!ext) throw new Error(`unknown extension ${id}`);
  if (ext.active) return { activationTimeMs: ext.activationTimeMs };
  const started = performance.now();
  const entry = resolveEntry(ext.description);
  const module = require(entry);
  const context = makeContext(id, ext.description);
  if (typeof module.activate === 'function') await module.activate(context);
  ext.activationTimeMs = Math.round(performance.now() - started);
  Object.assign(ext, { active: true, module, context });
  return { activationTimeMs: ext.activationTimeMs };
}

async function deactivate(id) {
  const ext = extensions.get(id);
  if (!ext) throw new Error(`unknown extension ${id}`);
  if (!ext.active) return null;
  ext.active = false;
  try {
    if (typeof ext.module.deactivate === 'function') await ext.module.deactivate();
  } finally {
    for (const d of ext.context.subscriptions.splice(0)) {
      try {
        if (d && typeof d.dispose === 'function') d.dispose();
      } catch (e) {
        console.error(`[ext-host] dispose failed for ${id}: ${e && e.message}`);
      }
    }
  }
  return null;
}

function listExtensions() {
  return [...extensions.entries()].map(([id, e]) => ({
    id,
    location: locationPath(e.description),
    isBuiltin: !!e.description.isBuiltin,
    active: e.active,
  }));
}

async function handle(request) {
  switch (request.type) {
    case 'listExtensions':
      return listExtensions();
    case 'activate':
      return activate(String(request.extensionId));
    case 'deactivate':
      return deactivate(String(request.extensionId));
    default:
      throw new Error(`unknown request type ${JSON.stringify(request.type)}`);
  }
}

// --- WebSocket server ---------------------------------------------------------------------------

const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });

server.on('connection', (socket) => {
  let greeted = false;
  const helloTimer = setTimeout(() => socket.close(1008, 'hello expected'), 5000);
  socket.on('close', () => clearTimeout(helloTimer));
  socket.on('message', async (data) => {
    let message;
    try {
      message = JSON.parse(data.toString());
    } catch {
      message = undefined;
    }
    if (!greeted) {
      clearTimeout(helloTimer);
      if (!message || message.type !== 'hello' || message.sessionId !== sessionId) {
        socket.close(1008, 'bad hello');
        return;
      }
      greeted = true;
      socket.send(JSON.stringify({ type: 'ready', sessionId, pid: process.pid, extensionCount: extensions.size }));
      return;
    }
    if (!message || typeof message !== 'object') return;
    const id = message.id;
    try {
      const ok = await handle(message);
      if (id !== undefined) socket.send(JSON.stringify({ id, ok: ok === undefined ? null : ok }));
    } catch (e) {
      if (id !== undefined) socket.send(JSON.stringify({ id, error: String((e && e.message) || e) }));
    }
  });
});

server.on('error', (e) => fatal(`server error: ${e.message}`));
server.on('listening', () => {
  try {
    fs.writeSync(1, JSON.stringify({ port: server.address().port }) + '\n');
  } catch (e) {
    fatal(`cannot write the port line: ${e.message}`);
  }
});
