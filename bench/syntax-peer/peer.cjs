// Timings of the peers of bench/syntax_bench.cpp, in milliseconds (median of the runs):
//   node peer.cjs <source file> <query file> <edit offset> <runs>
// native: the npm binding of tree-sitter with tree-sitter-rust (a) parse and every match,
//         (b) after a one-byte insertion at the offset: tree.edit, incremental parse, every match;
// wasm:   web-tree-sitter with the grammar package's .wasm, the same two steps.
'use strict';
const fs = require('fs');
const path = require('path');

const [file, queryFile, editAt, runsText] = process.argv.slice(2);
const source = fs.readFileSync(file, 'utf8');
const querySource = fs.readFileSync(queryFile, 'utf8');
const runs = Number(runsText || 5);
const offset = Number(editAt); // a byte offset in ASCII text before it, so also a UTF-16 index
const edited = source.slice(0, offset) + 'x' + source.slice(offset);

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}
function time(f) {
  const t0 = process.hrtime.bigint();
  f();
  return Number(process.hrtime.bigint() - t0) / 1e6;
}
function position(text, index) {
  const before = text.slice(0, index);
  const row = before.split('\n').length - 1;
  return { row, column: index - (before.lastIndexOf('\n') + 1) };
}
const editSpec = {
  startIndex: offset, oldEndIndex: offset, newEndIndex: offset + 1,
  startPosition: position(source, offset), oldEndPosition: position(source, offset),
  newEndPosition: position(edited, offset + 1),
};

function measure(Parser, lang, Query, wasm) {
  const parser = new Parser();
  parser.setLanguage(lang);
  const query = new Query(lang, querySource);
  const full = [], incremental = [];
  let captures = 0;
  for (let i = 0; i < runs; i++) {
    let tree;
    full.push(time(() => {
      tree = parser.parse(source);
      for (const m of query.matches(tree.rootNode)) captures += m.captures.length;
    }));
    incremental.push(time(() => {
      tree.edit(editSpec);
      const next = parser.parse(edited, tree);
      for (const m of query.matches(next.rootNode)) captures += m.captures.length;
      if (wasm) next.delete();
    }));
    if (wasm) tree.delete();
  }
  return { full_ms: median(full), edit_ms: median(incremental), captures: captures / runs / 2 };
}

async function main() {
  const out = {};
  const Native = require('tree-sitter');
  const RustNative = require('tree-sitter-rust');
  out.native = measure(Native, RustNative, Native.Query, false);
  const web = path.join(__dirname, '../../third_party/node_modules');
  const { Parser, Language, Query } = require(path.join(web, 'web-tree-sitter/tree-sitter.cjs'));
  await Parser.init();
  const lang = await Language.load(path.join(web, 'tree-sitter-rust/tree-sitter-rust.wasm'));
  out.wasm = measure(Parser, lang, Query, true);
  process.stdout.write(JSON.stringify(out) + '\n');
}
main().catch((e) => { console.error(e); process.exit(1); });
