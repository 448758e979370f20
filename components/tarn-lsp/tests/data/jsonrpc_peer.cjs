// The vscode-jsonrpc side of the framing differential test.
//
//   node jsonrpc_peer.cjs read COUNT CHUNKING < frames > report
//     Reads COUNT messages with vscode-jsonrpc's StreamMessageReader from the bytes on standard
//     input, handed to it as one chunk ("whole"), one byte per chunk ("bytes"), or, once per byte
//     boundary, as two chunks split there ("split"; every run must give the same messages). For
//     each message one line: the body bytes in hex, a tab, and JSON.stringify of the message.
//   node jsonrpc_peer.cjs write BODIES < lines > frames
//     Writes each input line (a JSON text) as a message with StreamMessageWriter to standard
//     output, and the exact body it wrote, in hex, one per line, to the file BODIES.
// Any error, a message too many or too few within 60 s exits with status 1 and a reason on stderr.
'use strict';
const fs = require('fs');
const { EventEmitter } = require('events');
const rpc = require('vscode-jsonrpc/node');

function fail(why) {
  process.stderr.write(why + '\n');
  process.exit(1);
}

// The messages vscode-jsonrpc reads from `chunks`, with the body bytes it decoded.
function readAll(chunks, count) {
  return new Promise((resolve) => {
    const stream = new EventEmitter();
    const seen = [];
    const reader = new rpc.StreamMessageReader(stream, {
      contentTypeDecoder: {
        name: 'application/json',
        decode: (bytes, options) => {
          const buffer = Buffer.from(bytes);
          return Promise.resolve({ buffer, message: JSON.parse(buffer.toString(options.charset)) });
        },
      },
    });
    reader.onError((e) => fail('reader error: ' + (e && e.message)));
    const timer = setTimeout(() => fail(`read ${seen.length} of ${count} messages`), 60000);
    reader.listen(({ buffer, message }) => {
      seen.push(buffer.toString('hex') + '\t' + JSON.stringify(message));
      if (seen.length > count) fail('more messages than sent');
      if (seen.length === count)
        setImmediate(() => {
          clearTimeout(timer);
          reader.dispose();
          resolve(seen);
        });
    });
    for (const c of chunks) stream.emit('data', c);
  });
}

async function read(count, chunking) {
  const all = fs.readFileSync(0);
  let out;
  if (chunking === 'whole') {
    out = await readAll([all], count);
  } else if (chunking === 'bytes') {
    const chunks = [];
    for (let i = 0; i < all.length; ++i) chunks.push(all.subarray(i, i + 1));
    out = await readAll(chunks, count);
  } else if (chunking === 'split') {
    out = await readAll([all], count);
    const want = out.join('\n');
    for (let s = 1; s < all.length; ++s) {
      const got = await readAll([all.subarray(0, s), all.subarray(s)], count);
      if (got.join('\n') !== want) fail('different messages when split at byte ' + s);
    }
  } else {
    fail('unknown chunking ' + chunking);
  }
  process.stdout.write(out.map((l) => l + '\n').join(''));
}

async function write(bodiesPath) {
  const lines = fs.readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
  const writer = new rpc.StreamMessageWriter(process.stdout);
  writer.onError(([e]) => fail('writer error: ' + (e && e.message)));
  const bodies = [];
  for (const line of lines) {
    const message = JSON.parse(line);
    bodies.push(Buffer.from(JSON.stringify(message, undefined, 0), 'utf8').toString('hex'));
    await writer.write(message);
  }
  fs.writeFileSync(bodiesPath, bodies.map((b) => b + '\n').join(''));
}

const [mode, a, b] = process.argv.slice(2);
if (mode === 'read') read(Number(a), b).catch((e) => fail(String(e)));
else if (mode === 'write') write(a).catch((e) => fail(String(e)));
else fail('usage: jsonrpc_peer.cjs read COUNT CHUNKING | write BODIES');
