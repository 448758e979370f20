#!/usr/bin/env python3
"""A scripted language server for the faults real servers will not produce on demand.

  fake_server.py MODE LOG [MARKER | CAPABILITIES]
Every message received is appended to LOG (one JSON text per line). Modes:
  normal       answers initialize, echoes requests' params as results, answers shutdown, exits on exit
  notify       like normal, but sends a notification without params before each answer
  reverse      sends a request of its own (id 5) and a response with the text id of the request
               before answering it
  null-init    answers initialize with a null result
  huge         answers initialize with a Content-Length of 10^11
  cut          answers initialize with a frame whose body is cut short by exit
  odd-headers  answers initialize with odd but valid headers (two lengths, other headers, LF only)
  minus        answers initialize with Content-Length: -17
  silent-stop  answers initialize but never answers shutdown and ignores exit
  slow         like normal, but waits 2 s before answering a request named "slow" and never
               answers one named "hang"
  orphan       like normal, but first starts a child named MARKER that keeps the server's input
               and output open; on a request named "die" it sends a notification "bye" and exits
               without answering
  caps         like normal, but answers initialize with CAPABILITIES (JSON text) as its
               capabilities
In every mode a request named "pid" is answered with the server's process id, and one named
"gate" (params {"file": PATH}) is answered with its params once PATH exists.
"""
import json
import os
import subprocess
import sys
import time

mode, log = sys.argv[1], sys.argv[2]
inp = sys.stdin.buffer
out = sys.stdout.buffer


def read():
    length = None
    while True:
        line = inp.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    body = inp.read(length)
    with open(log, "a") as f:
        f.write(body.decode() + "\n")
    return json.loads(body)


def send_raw(data):
    out.write(data)
    out.flush()


def send(msg, header=None):
    body = json.dumps(msg).encode()
    send_raw((header or b"Content-Length: %d\r\n\r\n" % len(body)) + body)


CAPS = {"hoverProvider": True, "astProvider": True, "textDocumentSync": 1,
        "experimental": {"z": 1, "a": [True]}}
if mode == "caps":
    CAPS = json.loads(sys.argv[3])

if mode == "orphan":
    subprocess.Popen([sys.argv[3], "600"], executable="/bin/sleep")

while True:
    msg = read()
    if msg is None:
        sys.exit(0)
    method, mid = msg.get("method"), msg.get("id")
    if method == "initialize":
        if mode == "null-init":
            send({"jsonrpc": "2.0", "id": mid, "result": None})
        elif mode == "huge":
            send_raw(b"Content-Length: 100000000000\r\n\r\n{")
        elif mode == "cut":
            send_raw(b"Content-Length: 50\r\n\r\n{\"jsonrpc\":\"2.0\"")
            sys.exit(0)
        elif mode == "minus":
            send_raw(b"Content-Length: -17\r\n\r\n")
        elif mode == "odd-headers":
            body = json.dumps({"jsonrpc": "2.0", "id": mid, "result": {"capabilities": CAPS}})
            send_raw(b"content-type: x\nContent-Length: 3\nCONTENT-LENGTH :  +%d  \n\n" %
                     len(body) + body.encode())
        else:
            send({"jsonrpc": "2.0", "id": mid, "result": {"capabilities": CAPS,
                                                          "serverInfo": {"name": "fake"}}})
        continue
    if method == "exit":
        if mode != "silent-stop":
            sys.exit(0)
        continue
    if mid is None:
        continue
    if method == "shutdown":
        if mode != "silent-stop":
            send({"jsonrpc": "2.0", "id": mid, "result": None})
        continue
    if mode == "notify":
        send({"jsonrpc": "2.0", "method": "window/logMessage"})
    if mode == "reverse":
        send({"jsonrpc": "2.0", "id": 5, "method": "workspace/configuration", "params": {}})
        send({"jsonrpc": "2.0", "id": str(mid), "result": "text id"})
    if method == "slow":
        time.sleep(2)
    if method == "hang":
        time.sleep(3600)
    if method == "gate":
        while not os.path.exists(msg["params"]["file"]):
            time.sleep(0.01)
    if method == "pid":
        send({"jsonrpc": "2.0", "id": mid, "result": os.getpid()})
        continue
    if method == "die":
        send({"jsonrpc": "2.0", "method": "bye"})
        sys.exit(0)
    if method == "fail":
        send({"jsonrpc": "2.0", "id": mid, "result": 1,
              "error": {"code": -32601, "message": "M"}})
    else:
        send({"jsonrpc": "2.0", "id": mid, "result": msg.get("params")})
