# A scripted MCP peer for what real servers do not do on demand. argv[1] names the behaviour; a
# call's answer text ends with $PEER_NAME when that is set. Mode "chatty" writes 400 notification
# lines of 1 KiB after its tool list, before it reads on (one thread: while it writes it reads
# nothing).
import json, os, subprocess, sys, time

mode = sys.argv[1]
out = sys.stdout.buffer

def send(text):
    out.write(text.encode() if isinstance(text, str) else text)
    out.flush()

def answer(msg, result):
    send(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}) + "\n")

for raw in sys.stdin.buffer:
    msg = json.loads(raw)
    if "id" not in msg:
        continue
    method, rid = msg["method"], msg["id"]
    if method == "initialize":
        if mode == "silent":
            time.sleep(3600)
        if mode == "no-version":
            answer(msg, {"serverInfo": {"name": "p"}})
        elif mode == "no-result":
            send('{"jsonrpc":"2.0","id":%d}\n' % rid)
        else:
            answer(msg, {"protocolVersion": "x", "serverInfo": {"name": "peer", "version": "1"}})
    elif method == "tools/list":
        if mode == "list-error":
            send('{"jsonrpc":"2.0","id":%d,"error":{"code":-32601,"message":"no tools"}}\n' % rid)
        else:
            answer(msg, {"tools": [{"name": "t1"}, {"name": "t2", "description": "two",
                                                      "inputSchema": {"type": "object"}}]})
        if mode == "chatty":
            note = {"jsonrpc": "2.0", "method": "notifications/message",
                    "params": {"level": "info", "data": "n" * 960}}
            for _ in range(400):
                send(json.dumps(note) + "\n")
    elif method == "tools/call":
        name = msg["params"]["name"]
        if name == "noise":
            # Junk, CRLF, wrong and text ids, a notification, then the answer.
            send("\n   \nnot json\r\n")
            send('{"jsonrpc":"2.0","method":"notifications/message"}\n')
            send('{"jsonrpc":"2.0","id":"%d","result":{"content":[{"type":"text","text":"text id"}]}}\n' % rid)
            send('{"jsonrpc":"2.0","id":%d.0,"result":{}}\n' % rid)
            send('{"jsonrpc":"2.0","id":999,"result":{}}\n')
            send('{"jsonrpc":"2.0","id":%d,"error":{"message":"no code"}}\n' % rid)
            send('{"jsonrpc":"2.0","id":%d,"result":{"content":[{"type":"text","text":"ok"}]}}\r\n' % rid)
        elif name == "both":
            send('{"jsonrpc":"2.0","id":%d,"result":{},"error":{"code":7,"message":"bad"}}\n' % rid)
        elif name == "null-error":
            send('{"jsonrpc":"2.0","id":%d,"error":null,"result":{"isError":true}}\n' % rid)
        elif name == "null":
            send('{"jsonrpc":"2.0","id":%d,"result":null}\n' % rid)
        elif name == "content":
            answer(msg, {"content": [{"type": "text", "text": "a"}, {"type": "image"},
                                      {"type": "text", "text": ""}, {"text": "b"}, {"type": ""}]})
        elif name == "slow":
            time.sleep(1.0)
            answer(msg, {})
        elif name == "huge":
            send(b'{"x":"' + b"a" * (70 << 20) + b'"}\n')
            answer(msg, {"content": [{"type": "text", "text": "after"}]})
        elif name == "exit":
            send('{"jsonrpc":"2.0","id":%d,"res' % rid)
            sys.exit(0)
        elif name == "leave":
            # Exits without answering; a child named by the argument keeps both pipes open.
            subprocess.Popen([msg["params"]["arguments"]["child"], "600"], executable="/bin/sleep")
            sys.exit(0)
        elif name == "leave-chatty":
            # The same, with a child that writes a line every 2 s.
            subprocess.Popen(["sh", "-c", "while :; do echo '{\"jsonrpc\":\"2.0\",\"method\":"
                              "\"tick\"}'; sleep 2; done"])
            sys.exit(0)
        elif name == "answer-and-leave":
            # Answers, then exits at once; a child keeps both pipes open.
            subprocess.Popen(["sleep", "600"])
            answer(msg, {"content": [{"type": "text", "text": "last words"}]})
            sys.exit(0)
        elif name == "surrogate":
            send('{"jsonrpc":"2.0","id":%d,"result":{"content":[{"type":"text",'
                 '"text":"a\\ud800b"}]}}\n' % rid)
        elif name == "size":
            answer(msg, {"content": [{"type": "text",
                                      "text": str(len(msg["params"]["arguments"]["text"]))}]})
        else:
            answer(msg, {"content": [{"type": "text", "text": name + os.environ.get("PEER_NAME", "")}]})
