#!/usr/bin/env python3
# A stand-in daemon for the maintenance tools' session: listens on the given
# socket path and serves connections one at a time. Every accepted
# connection is noted as a line in the log file. Modes:
#   silent            accepts and reads, never answers anything
#   hang-diagnostics  answers initialize, never the diagnostics call
#   store             reports STORE from diagnostics; answers every other
#                     request with {"echo": <its method>}
#   hang-request      reports STORE, never answers the request after it
#   no-store-dir      diagnostics without a store_dir
#   diagnostics-error diagnostics answered with a JSON-RPC error
#   inbox             reports STORE; lists three pending memories, shows
#                     them pending through expand, and approves the first,
#                     fails the second with an error and no longer finds
#                     the third
import json
import socket
import sys

path, mode, store, log = sys.argv[1:5]
INBOX_KEYS = ["01J00000000000000000000AAA", "01J00000000000000000000BBB", "01J00000000000000000000CCC"]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(8)
print("ready", flush=True)


def answer(conn, message, result=None, error=None):
    reply = {"jsonrpc": "2.0", "id": message["id"]}
    if error is not None:
        reply["error"] = error
    else:
        reply["result"] = result
    conn.sendall((json.dumps(reply) + "\n").encode())


def serve(conn):
    for line in conn.makefile("rb"):
        message = json.loads(line)
        if "id" not in message or mode == "silent":
            continue
        method = message.get("method")
        if method == "initialize":
            answer(conn, message, {"protocolVersion": "2026-07-28", "capabilities": {},
                                   "serverInfo": {"name": "standin", "version": "0"}})
            continue
        is_diagnostics = method == "tools/call" and message["params"]["name"] == "diagnostics"
        if is_diagnostics:
            if mode == "hang-diagnostics":
                continue
            if mode == "diagnostics-error":
                answer(conn, message, error={"code": -32603, "message": "diagnostics broke"})
            elif mode == "no-store-dir":
                answer(conn, message, {"content": [], "structuredContent": {"version": "0"}})
            else:
                answer(conn, message, {"content": [], "structuredContent": {"store_dir": store}})
            continue
        if mode == "hang-request":
            continue
        if mode == "inbox" and method == "tavelquorn/inbox_list":
            items = [{"key": key, "text": "memory " + key[-1], "tags": [], "created_at": "2026-01-02T03:04:05Z"}
                     for key in INBOX_KEYS]
            answer(conn, message, {"items": items})
            continue
        if mode == "inbox" and method == "tools/call" and message["params"]["name"] == "expand":
            answer(conn, message, {"content": [], "structuredContent": {"found": True, "pending": True}})
            continue
        if mode == "inbox" and method == "tavelquorn/inbox_approve":
            key = message["params"]["key"]
            if key == INBOX_KEYS[1]:
                answer(conn, message, error={"code": -32603, "message": "boom"})
            else:
                answer(conn, message, {"found": key == INBOX_KEYS[0]})
            continue
        with open(log, "a") as f:
            f.write("request " + method + "\n")
        answer(conn, message, {"echo": method})


while True:
    conn, _ = server.accept()
    with open(log, "a") as f:
        f.write("accepted\n")
    try:
        serve(conn)
    except (ConnectionError, ValueError):
        pass
    conn.close()
