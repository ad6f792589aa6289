#!/usr/bin/env python3
# A stand-in daemon for the admin tool's export, for answers a real daemon
# cannot be made to give: listens on the given socket path, answers
# initialize, diagnostics (reporting the given store folder), list_memories
# from "pages" (keyed by the after_key asked for, "" for the first page),
# expand from "expand" (keyed by key) or, with piece_only, from "pieces",
# and the tavelquorn/inbox_list request from "inbox" (no item when absent;
# an error answer when it is the text "refuse").
# With "drop" set, the first list_memories call also creates that file, as
# a user saving something into the destination while the export runs.
import json
import os
import socket
import sys

path, store, answers_file = sys.argv[1:4]
answers = json.load(open(answers_file))
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(4)
print("ready", flush=True)
dropped = False


def tool_result(name, arguments):
    global dropped
    if name == "diagnostics":
        return {"store_dir": store, "version": "0"}
    if name == "list_memories":
        if answers.get("drop") and not dropped:
            with open(answers["drop"], "w") as f:
                f.write("saved while the export ran")
            dropped = True
        return answers["pages"].get(arguments.get("after_key", ""), {"memories": []})
    if name == "expand":
        table = answers.get("pieces" if arguments.get("piece_only") else "expand", {})
        return table.get(arguments["key"], {"found": False})
    return {}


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
        elif method == "tools/call":
            params = message["params"]
            result = {"content": [], "structuredContent": tool_result(params["name"], params.get("arguments", {}))}
        elif method == "tavelquorn/inbox_list" and answers.get("inbox") == "refuse":
            error = {"code": -32601, "message": "unknown method: tavelquorn/inbox_list"}
            conn.sendall((json.dumps({"jsonrpc": "2.0", "id": message["id"], "error": error}) + "\n").encode())
            continue
        elif method == "tavelquorn/inbox_list":
            result = {"items": answers.get("inbox", [])}
        else:
            result = {}
        conn.sendall((json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n").encode())
    conn.close()
