#!/usr/bin/env python3
"""A scripted debug adapter for what real adapters will not do on demand.

  fake_adapter.py MODE LOG [MARKER]
Appends each request it receives to LOG. Modes:
  script   answers every request; before each answer it sends a reverse request outside the
           known commands, a request with a known command, an unknown event, an "output" event
           and a response to no request. "fail" answers success false without a message;
           "evaluate" answers a numeric result; "stackTrace" answers a frame without "column";
           "pause" requests are held until five have come, then answered in reverse order.
  huge     answers the first request with a Content-Length of 10^11
  cut      answers the first request with a frame cut short by exit
  orphan   starts a child named MARKER that keeps the adapter's input and output open (as a
           debuggee does); holds "stackTrace" requests unanswered; on "pause" sends an "output"
           event "bye" and exits without answering; answers everything else
  junk     answers everything; before its answer to "threads" writes 64 MiB of junk header lines
  deaf     answers until "configurationDone" (with MARKER "init": only "initialize"), then reads
           nothing more
"""
import json
import subprocess
import sys
import time

mode, log = sys.argv[1], sys.argv[2]
inp, out = sys.stdin.buffer, sys.stdout.buffer
seq = 0


def read():
    length = None
    while True:
        line = inp.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        if line.startswith(b"Content-Length:"):
            length = int(line[15:].strip())
    body = inp.read(length)
    with open(log, "a") as f:
        f.write(body.decode() + "\n")
    return json.loads(body)


def send(msg):
    global seq
    seq += 1
    msg["seq"] = seq
    body = json.dumps(msg).encode()
    out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    out.flush()


def respond(req, body=None, success=True):
    msg = {"type": "response", "request_seq": req["seq"], "success": success,
           "command": req["command"]}
    if body is not None:
        msg["body"] = body
    send(msg)


held = []
if mode == "orphan":
    subprocess.Popen([sys.argv[3], "600"], executable="/bin/sleep")
while True:
    req = read()
    if req is None:
        sys.exit(0)
    if mode == "huge":
        out.write(b"Content-Length: 100000000000\r\n\r\n{")
        out.flush()
        continue
    if mode == "cut":
        out.write(b"Content-Length: 80\r\n\r\n{\"type\":")
        out.flush()
        sys.exit(0)
    cmd = req["command"]
    if mode == "junk":
        if cmd == "threads":
            line = b"X-Junk: " + b"j" * 90 + b"\r\n"
            chunk = line * (1024 * 1024 // len(line))
            for _ in range(64):
                out.write(chunk)
            out.flush()
        respond(req, {"threads": []} if cmd == "threads" else None)
        continue
    if mode == "deaf":
        respond(req)
        if cmd == "configurationDone" or (cmd == "initialize" and sys.argv[3:] == ["init"]):
            time.sleep(600)
        continue
    if mode == "orphan":
        if cmd == "pause":
            send({"type": "event", "event": "output", "body": {"output": "bye"}})
            sys.exit(0)
        if cmd != "stackTrace":
            respond(req, {"echo": req.get("arguments")})
        continue
    send({"type": "request", "command": "runInTerminal", "arguments": {"args": ["x"]}})
    send({"type": "request", "command": "threads"})
    send({"type": "event", "event": "debugpyWaitingForServer", "body": {}})
    send({"type": "event", "event": "output", "body": {"output": cmd}})
    send({"type": "response", "request_seq": 99999, "success": True, "command": "x"})
    if cmd == "fail" or cmd == "restart":
        respond(req, success=False)
    elif cmd == "evaluate":
        respond(req, {"result": 42, "type": "int"})
    elif cmd == "stackTrace":
        respond(req, {"stackFrames": [{"id": 1, "name": "a", "line": 1, "column": 1},
                                      {"id": 2, "name": "b", "line": 2}]})
    elif cmd == "threads":
        respond(req, {"threads": [{"id": 1, "name": "main", "own": True}]})
    elif cmd == "pause":
        held.append(req)
        if len(held) == 5:
            for r in reversed(held):
                respond(r, {"echo": r["arguments"]["threadId"]})
            held = []
    else:
        respond(req, {"echo": req.get("arguments")})
