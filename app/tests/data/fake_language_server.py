#!/usr/bin/env python3
# A language server that misbehaves on purpose, for the bridge's fault tests. Usage:
#   fake_language_server.py MODE LOG
# Every message it reads is appended to LOG as one JSON line. "initialize" is always answered;
# other requests are answered according to MODE. In mode "deaf" it starts a helper process first
# and keeps running after its input ends, as some servers do. Mode "junk" answers after writing
# 64 MiB of junk headers first: for "junk/lines" many header lines, for "junk/line" one line
# without a line feed; other methods are echoed. Mode "stuck" stops reading after "initialize"
# (with a helper in its group). Mode "die-held" starts a helper that keeps its input and output
# open, and exits after a cut answer to the first request.
import json, os, subprocess, sys, time

mode, log_path = sys.argv[1], sys.argv[2]
stdin, stdout = sys.stdin.buffer, sys.stdout.buffer


def read_message():
    length = None
    while True:
        line = stdin.readline()
        if not line:
            if mode == "deaf":
                time.sleep(600)
            sys.exit(0)
        line = line.strip()
        if not line:
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    return json.loads(stdin.read(length))


def send_raw(data):
    stdout.write(data)
    stdout.flush()


def send(obj, header=b"Content-Length: %d\r\n\r\n"):
    body = json.dumps(obj).encode()
    send_raw(header % len(body) + body)


if mode == "fail-init":
    sys.stderr.write("cannot start\nsecond line\n")
    sys.exit(3)

if mode == "deaf":
    subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
if mode == "die-held":
    subprocess.Popen(["sleep", "600"])

JUNK = int(os.environ.get("FAKE_JUNK_MIB", "64")) * 1024 * 1024


def send_junk(method):
    if method == "junk/lines":
        line = b"X-Junk: " + b"j" * 90 + b"\r\n"
        chunk = line * (1024 * 1024 // len(line))
    else:
        send_raw(b"X-Long: ")
        chunk = b"x" * (1024 * 1024)
    for _ in range(JUNK // len(chunk)):
        send_raw(chunk)
    send_raw(b"\r\n" if method == "junk/lines" else b"\r\n\r\n")  # the block's end

pending_late = None
while True:
    msg = read_message()
    with open(log_path, "a") as log:
        log.write(json.dumps(msg) + "\n")
    if "id" not in msg:
        continue
    rid, method = msg["id"], msg["method"]
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": rid, "result": {"capabilities": {}}})
        if mode == "stuck":
            subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL)
            time.sleep(600)
        if mode == "flood":
            # Far more output than a pipe holds, written before anything more is read.
            for i in range(2000):
                send({"jsonrpc": "2.0", "method": "$/log", "params": {"text": "x" * 1000}})
        continue
    reply = {"jsonrpc": "2.0", "id": rid, "result": {"method": method, "params": msg.get("params")}}
    if mode in ("echo", "flood", "deaf"):
        send({"jsonrpc": "2.0", "method": "window/logMessage", "params": {"id": rid}})
        send(reply, b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n")
    elif mode == "chatty":
        # Far more than a pipe holds, before the reply.
        sys.stderr.write(("log line %d\n" % rid) * 100000)
        sys.stderr.flush()
        send(reply)
    elif mode == "silent":
        pass
    elif mode == "late":
        # The first request is answered only after the bridge gave up; later ones at once.
        if rid == 2:
            pending_late = reply
        else:
            if pending_late:
                send(pending_late)
            send(reply)
    elif mode == "nospace":
        send(reply, b"Content-Length:%d\r\n\r\n")
    elif mode == "huge":
        send_raw(b"Content-Length: 100000000000\r\n\r\n{")
    elif mode == "reverse":
        send({"jsonrpc": "2.0", "id": rid, "method": "workspace/configuration", "params": {}})
        send(reply)
    elif mode in ("die", "die-held"):
        body = json.dumps(reply).encode()
        send_raw(b"Content-Length: %d\r\n\r\n" % len(body) + body[:10])
        sys.exit(1)
    elif mode == "junk":
        if method.startswith("junk/"):
            send_junk(method)
        send(reply)
