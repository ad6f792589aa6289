#!/usr/bin/env python3
# A stand-in daemon for the admin tool's recall: listens on the given socket
# path, answers initialize, diagnostics (reporting the given store folder)
# and one recall with the hits read from a JSON file, and records the recall
# arguments it received into a file. Serves connections one at a time.
import json
import os
import socket
import sys

path, store, hits_file, seen_file = sys.argv[1:5]
hits = json.load(open(hits_file))
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(4)
print("ready", flush=True)
while True:
    conn, _ = server.accept()
    reader = conn.makefile("rb")
    for line in reader:
        message = json.loads(line)
        if "id" not in message:
            continue
        method = message.get("method")
        if method == "initialize":
            result = {"protocolVersion": "2026-07-28", "capabilities": {}, "serverInfo": {"name": "standin", "version": "0"}}
        elif method == "tools/call" and message["params"]["name"] == "diagnostics":
            result = {"content": [], "structuredContent": {"store_dir": store, "version": "0"}}
        elif method == "tools/call" and message["params"]["name"] == "recall":
            with open(seen_file, "w") as f:
                json.dump(message["params"]["arguments"], f)
            result = {"content": [], "structuredContent": {"hits": hits}}
        else:
            result = {}
        conn.sendall((json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n").encode())
    conn.close()
