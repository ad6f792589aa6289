"""A stand-in for the daemon's local endpoint, for the account tool's tests.

Usage: daemon_stand_in.py SOCKET RECORD READY. Listens on the Unix socket
SOCKET, answers the MCP initialize handshake, writes every other request as
one JSON line {"method", "params"} to RECORD and answers it with
{"answered": <method>}, and creates READY once it listens. Written apart
from the client: it knows only JSON-RPC lines. Ends with its parent.
"""
import json
import os
import socket
import sys
import threading
import time


def serve(conn, record):
    buffer = b""
    with conn:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                message = json.loads(line)
                if "id" not in message:
                    continue
                method = message["method"]
                if method == "initialize":
                    result = {"protocolVersion": "2026-07-28", "capabilities": {},
                              "serverInfo": {"name": "stand-in", "version": "0"}}
                else:
                    with open(record, "a") as f:
                        f.write(json.dumps({"method": method, "params": message.get("params")}) + "\n")
                    result = {"answered": method}
                reply = {"jsonrpc": "2.0", "id": message["id"], "result": result}
                conn.sendall(json.dumps(reply).encode() + b"\n")


def exit_with_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    path, record, ready = sys.argv[1:4]
    threading.Thread(target=exit_with_parent, args=(os.getppid(),), daemon=True).start()
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o600)
    server.listen(8)
    open(ready, "w").close()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, record), daemon=True).start()


if __name__ == "__main__":
    main()
