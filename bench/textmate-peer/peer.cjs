// Peer of bench/textmate_bench.cpp: tokenizes the same files with the same grammar and theme in
// binary mode, one document at a time from no state, and prints the times as one JSON line: the
// cold pass, the mean warm pass and the fastest warm pass.
//   node peer.cjs <grammar.json> <scope> <theme.json> <warm passes> <file>...
'use strict';
const fs = require('fs');
const path = require('path');
const vsctm = require('vscode-textmate');
const onig = require('vscode-oniguruma');

async function main() {
  const [grammarPath, scope, themePath, passesText, ...files] = process.argv.slice(2);
  const passes = Number(passesText);
  const documents = files.map((f) => {
    const lines = fs.readFileSync(f, 'utf8').split('\n');
    if (lines.length && lines[lines.length - 1] === '') lines.pop();
    return lines;
  });
  const lineCount = documents.reduce((n, d) => n + d.length, 0);
  const wasm = fs.readFileSync(path.join(__dirname, 'node_modules/vscode-oniguruma/release/onig.wasm'));
  await onig.loadWASM(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength));
  const onigLib = Promise.resolve({
    createOnigScanner: (patterns) => new onig.OnigScanner(patterns),
    createOnigString: (s) => new onig.OnigString(s),
  });
  const theme = JSON.parse(fs.readFileSync(themePath, 'utf8'));
  const grammarText = fs.readFileSync(grammarPath, 'utf8');

  const tokenizeAll = (grammar) => {
    for (const doc of documents) {
      let state = vsctm.INITIAL;
      for (const line of doc) state = grammar.tokenizeLine2(line, state).ruleStack;
    }
  };
  const load = () => {
    const registry = new vsctm.Registry({
      onigLib,
      loadGrammar: async (s) => (s === scope ? vsctm.parseRawGrammar(grammarText, grammarPath) : null),
    });
    registry.setTheme({ name: theme.name, settings: theme.tokenColors });
    return registry.loadGrammar(scope);
  };

  let t0 = process.hrtime.bigint();
  const grammar = await load();
  tokenizeAll(grammar);
  const coldMs = Number(process.hrtime.bigint() - t0) / 1e6;
  let totalMs = 0;
  let bestMs = Infinity;
  for (let i = 0; i < passes; ++i) {
    t0 = process.hrtime.bigint();
    tokenizeAll(grammar);
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    totalMs += ms;
    bestMs = Math.min(bestMs, ms);
  }
  const warmMs = totalMs / passes;
  process.stdout.write(
    JSON.stringify({ lines: lineCount, cold_ms: coldMs, warm_ms: warmMs, best_ms: bestMs }) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
