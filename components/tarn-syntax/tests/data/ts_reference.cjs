// Reference answers from web-tree-sitter (the same runtime compiled to WebAssembly) for the
// differential tests.
//   node ts_reference.cjs captures <grammar.wasm> <query file> <source file>...
//     per source file: "# <file>", then one "start end index" line per capture in match order,
//     offsets in UTF-8 bytes
//   node ts_reference.cjs tree <grammar.wasm> <source file>
//     the tree's S-expression
'use strict';
const fs = require('fs');
const path = require('path');
const { Parser, Language, Query } = require(process.env.TARN_WEB_TREE_SITTER ||
  path.join(__dirname, '../../../../third_party/node_modules/web-tree-sitter/tree-sitter.cjs'));

// UTF-16 code unit index -> UTF-8 byte offset, for every index of the text and its end.
function byteOffsets(text) {
  const out = new Uint32Array(text.length + 1);
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    out[i] = bytes;
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff) { out[i + 1] = bytes + 4; bytes += 4; i++; }
    else bytes += 3;
  }
  out[text.length] = bytes;
  return out;
}

async function main() {
  const [mode, wasm, ...rest] = process.argv.slice(2);
  await Parser.init();
  const lang = await Language.load(wasm);
  const parser = new Parser();
  parser.setLanguage(lang);
  const out = [];
  if (mode === 'tree') {
    const tree = parser.parse(fs.readFileSync(rest[0], 'utf8'));
    out.push(tree.rootNode.toString());
  } else if (mode === 'captures') {
    const query = new Query(lang, fs.readFileSync(rest[0], 'utf8'));
    const index = new Map(query.captureNames.map((n, i) => [n, i]));
    for (const file of rest.slice(1)) {
      const text = fs.readFileSync(file, 'utf8');
      const map = byteOffsets(text);
      const tree = parser.parse(text);
      out.push('# ' + file);
      for (const m of query.matches(tree.rootNode))
        for (const c of m.captures)
          out.push(`${map[c.node.startIndex]} ${map[c.node.endIndex]} ${index.get(c.name)}`);
      tree.delete();
    }
  } else {
    throw new Error('unknown mode ' + mode);
  }
  process.stdout.write(out.join('\n') + '\n');
}

main().catch((e) => { console.error(e); process.exit(1); });
