#!/usr/bin/env python3
"""Records a real debug-adapter session as fixture bodies, one JSON text per line.

A small scripted client talks to the adapter through a logging relay: every frame in either
direction is passed on unchanged and its body is appended to the output file, prefixed with
"> " (client to adapter) or "< " (adapter to client).

  record_dap.py lldb   OUT     # /usr/bin/lldb-vscode-16 on a g++ -g program
  record_dap.py debugpy OUT    # /usr/bin/python3 -m debugpy.adapter on a Python script
"""
import json
import os
import subprocess
import sys
import tempfile
import threading

CPP = r"""
#include <cstdio>
#include <string>
#include <vector>
struct Point { int x; double y; const char* label; };
int main() {
  std::vector<int> numbers{1, 2, 3};
  Point p{4, 2.5, "here \"quoted\""};
  std::string text = "caf\xc3\xa9 \t tab";
  int total = 0;
  for (int n : numbers) total += n;
  std::printf("%d %s\n", total + p.x, text.c_str());  // line 12
  return 0;
}
"""

PY = """import sys
numbers = [1, 2, 3]
point = {"x": 4, "label": "caf\\u00e9 \\"q\\""}
total = sum(numbers)
print(total, point)  # line 5
sys.stdout.flush()
"""


class Relay:
    def __init__(self, argv, out):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.out = out
        self.seq = 0
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.inbox = []
        threading.Thread(target=self.read_loop, daemon=True).start()

    def log(self, prefix, body):
        with open(self.out, "ab") as f:
            f.write(prefix + body + b"\n")

    def read_loop(self):
        stream = self.proc.stdout
        while True:
            length = None
            while True:
                line = stream.readline()
                if not line:
                    with self.cond:
                        self.inbox.append(None)
                        self.cond.notify_all()
                    return
                line = line.strip()
                if not line:
                    break
                if line.startswith(b"Content-Length:"):
                    length = int(line[15:].strip())
            body = stream.read(length)
            self.log(b"< ", body)
            with self.cond:
                self.inbox.append(json.loads(body))
                self.cond.notify_all()

    def send(self, command, arguments=None):
        self.seq += 1
        msg = {"seq": self.seq, "type": "request", "command": command}
        if arguments is not None:
            msg["arguments"] = arguments
        body = json.dumps(msg).encode()
        self.log(b"> ", body)
        self.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.proc.stdin.flush()
        return self.seq

    def wait(self, pred, timeout=60):
        with self.cond:
            while True:
                for i, m in enumerate(self.inbox):
                    if m is None:
                        raise RuntimeError("adapter ended")
                    if pred(m):
                        del self.inbox[i]
                        return m
                if not self.cond.wait(timeout):
                    raise RuntimeError("timed out")

    def finish(self):
        self.proc.stdin.close()  # debugpy's adapter ends at the end of its input
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def response(self, seq):
        return self.wait(lambda m: m.get("type") == "response" and m.get("request_seq") == seq)

    def event(self, name):
        return self.wait(lambda m: m.get("type") == "event" and m.get("event") == name)


def inspect(r):
    """threads, stackTrace, scopes, variables (and one level deeper), evaluate."""
    threads = r.response(r.send("threads"))["body"]["threads"]
    tid = threads[0]["id"]
    frames = r.response(r.send("stackTrace", {"threadId": tid}))["body"]["stackFrames"]
    scopes = r.response(r.send("scopes", {"frameId": frames[0]["id"]}))["body"]["scopes"]
    for scope in scopes[:1]:
        variables = r.response(r.send("variables", {"variablesReference":
                                                    scope["variablesReference"]}))
        for v in variables["body"]["variables"]:
            if v.get("variablesReference"):
                r.response(r.send("variables", {"variablesReference": v["variablesReference"]}))
    return tid, frames[0]["id"]


def lldb(out, work):
    src = os.path.join(work, "prog.cpp")
    exe = os.path.join(work, "prog")
    with open(src, "w") as f:
        f.write(CPP)
    subprocess.check_call(["g++", "-g", "-O0", "-o", exe, src])
    r = Relay(["/usr/bin/lldb-vscode-16"], out)
    r.response(r.send("initialize", {"adapterID": "lldb", "linesStartAt1": True,
                                     "columnsStartAt1": True, "pathFormat": "path"}))
    launch = r.send("launch", {"program": exe, "args": ["one", "two"], "cwd": work})
    r.event("initialized")
    r.response(r.send("setBreakpoints", {"source": {"path": src},
                                         "breakpoints": [{"line": 12}, {"line": 500}]}))
    r.response(r.send("setExceptionBreakpoints", {"filters": []}))
    r.response(r.send("configurationDone"))
    r.response(launch)
    r.event("stopped")
    tid, frame = inspect(r)
    r.response(r.send("evaluate", {"expression": "total * 2", "frameId": frame,
                                   "context": "repl"}))
    r.response(r.send("continue", {"threadId": tid}))
    r.event("exited")
    r.event("terminated")
    r.response(r.send("disconnect", {"terminateDebuggee": True}))
    r.finish()


def debugpy(out, work):
    script = os.path.join(work, "prog.py")
    with open(script, "w") as f:
        f.write(PY)
    r = Relay(["/usr/bin/python3", "-m", "debugpy.adapter"], out)
    r.response(r.send("initialize", {"adapterID": "debugpy", "clientID": "tarn",
                                     "linesStartAt1": True, "columnsStartAt1": True,
                                     "pathFormat": "path"}))
    launch = r.send("launch", {"program": script, "console": "internalConsole", "cwd": work,
                               "justMyCode": True})
    r.event("initialized")
    r.response(r.send("setBreakpoints", {"source": {"path": script},
                                         "breakpoints": [{"line": 5}]}))
    r.response(r.send("configurationDone"))
    r.response(launch)
    r.event("stopped")
    tid, frame = inspect(r)
    r.response(r.send("evaluate", {"expression": "total * 2", "frameId": frame,
                                   "context": "repl"}))
    r.response(r.send("continue", {"threadId": tid}))
    r.event("terminated")
    r.response(r.send("disconnect", {}))
    r.finish()


def main():
    kind, out = sys.argv[1], sys.argv[2]
    if os.path.exists(out):
        os.remove(out)
    with tempfile.TemporaryDirectory() as work:
        {"lldb": lldb, "debugpy": debugpy}[kind](out, work)


if __name__ == "__main__":
    main()
