#!/usr/bin/env python3
"""Records a real language-server session as fixture bodies, one JSON text per line.

A small scripted client speaks to the server directly; every body in either direction is
appended to the output file exactly as it was on the wire, prefixed with "> " (client to server)
or "< " (server to client). Requests the server sends are answered with a null result.

  record_lsp.py clangd     OUT   # clangd on a small C++ file
  record_lsp.py typescript OUT   # typescript-language-server --stdio on a small TypeScript file
"""
import json
import os
import subprocess
import sys
import tempfile
import time

CPP = """#include <string>
#include <vector>
// Grüße, 世界, 🙂: text beyond ASCII in comments and strings.
struct Point { int x; double y; std::string label; };
int total(const std::vector<Point>& ps) {
  int t = 0;
  for (const auto& p : ps) t += p.x;
  return t;
}
int main() {
  Point p{4, 2.5, "café \\"q\\" 🙂"};
  std::vector<Point> ps{p};
  return total(ps) + p.
}
"""

TS = """// Grüße, 世界, 🙂: text beyond ASCII in comments and strings.
interface Point { x: number; y: number; label: string }
export function total(ps: Point[]): number {
  return ps.reduce((t, p) => t + p.x, 0);
}
const p: Point = { x: 4, y: 2.5, label: "café \\"q\\" 🙂" };
const n: string = total([p]);
p.
"""


class Session:
    def __init__(self, argv, out, cwd):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, cwd=cwd)
        self.out = out
        self.next_id = 1

    def log(self, mark, body):
        assert b"\n" not in body, body
        self.out.write(mark + body + b"\n")

    def send(self, message):
        body = json.dumps(message, ensure_ascii=False, separators=(",", ":")).encode()
        self.log(b"> ", body)
        self.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.proc.stdin.flush()

    def read(self):
        length = None
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise EOFError
            if line in (b"\r\n", b"\n"):
                break
            name, _, value = line.decode().partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        body = self.proc.stdout.read(length)
        self.log(b"< ", body)
        return json.loads(body)

    def request(self, method, params):
        rid = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        while True:
            m = self.read()
            if "method" in m and "id" in m:
                self.send({"jsonrpc": "2.0", "id": m["id"], "result": None})
            elif m.get("id") == rid and "method" not in m:
                return m

    def notify(self, method, params):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})


def run(kind, out_path):
    with tempfile.TemporaryDirectory() as root, open(out_path, "wb") as out:
        if kind == "clangd":
            name, text, lang, argv = "main.cpp", CPP, "cpp", ["clangd"]
        else:
            name, text, lang = "main.ts", TS, "typescript"
            here = os.path.dirname(os.path.abspath(__file__))
            bin_dir = os.path.join(here, "../../../../third_party/node_modules/.bin")
            argv = [os.path.join(bin_dir, "typescript-language-server"), "--stdio"]
        path = os.path.join(root, name)
        with open(path, "w") as f:
            f.write(text)
        uri = "file://" + path
        s = Session(argv, out, root)
        s.request("initialize", {"processId": os.getpid(), "rootUri": "file://" + root,
                                 "capabilities": {"textDocument": {"hover": {
                                     "contentFormat": ["markdown", "plaintext"]}}}})
        s.notify("initialized", {})
        s.notify("textDocument/didOpen", {"textDocument": {
            "uri": uri, "languageId": lang, "version": 1, "text": text}})
        time.sleep(2)
        doc = {"textDocument": {"uri": uri}}
        last = len(text.splitlines()) - 1
        s.request("textDocument/hover", dict(doc, position={"line": 3, "character": 9}))
        s.request("textDocument/completion",
                  dict(doc, position={"line": last, "character": len(text.splitlines()[last])}))
        s.request("textDocument/documentSymbol", doc)
        s.request("textDocument/foldingRange", doc)
        s.request("workspace/symbol", {"query": "tot"})
        s.request("no/suchMethod", {})
        s.request("shutdown", None)
        s.notify("exit", None)
        s.proc.wait(timeout=10)


if __name__ == "__main__":
    run(sys.argv[1], sys.argv[2])
