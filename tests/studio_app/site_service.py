#!/usr/bin/env python3
"""A loopback stand-in of the hosted-site service for the studio's tests.

    site_service.py PORT_FILE

Listens on 127.0.0.1 only and writes its port into PORT_FILE. Beside that
file it reads plan.json afresh for every request and appends each request it
receives to requests.jsonl. The plan holds:

  routes        {"<METHOD> <path>": answer or [answers, one per call, the last
                 repeated]}; an answer is {"status": n, "body": json} or
                 {"status": n, "text": "..."}; "hold_until": a path held back
                 until that file exists, a service that stalls mid-call
  tokens        bearer tokens it accepts (missing: any); others get 401 with
                 the code "unauthorised"
  refuse_always every request gets 401, also with an accepted token
  drop          member names taken out of every JSON object answer
  task          the NDJSON answer of POST /v1/ai/task: {"lines": [...]} where a
                 line is a JSON value or a raw text, "content_type" to send
                 another type, "status" to refuse it
  export        {"<name in the archive>": "<content>"}: the ZIP served at
                 /download/export.zip, which POST .../export points to
"""
import io
import json
import os
import sys
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port_file = sys.argv[1]
folder = os.path.dirname(port_file)
plan_file = os.path.join(folder, "plan.json")
log_file = os.path.join(folder, "requests.jsonl")
lock = threading.Lock()
calls = {}


def load_plan():
    try:
        with open(plan_file, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def dropped(value, names):
    if isinstance(value, dict):
        return {k: dropped(v, names) for k, v in value.items() if k not in names}
    if isinstance(value, list):
        return [dropped(v, names) for v in value]
    return value


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=None, text=None, content_type="application/json"):
        data = text.encode() if text is not None else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        path = self.path
        key = "%s %s" % (self.command, path)
        auth = self.headers.get("Authorization", "")
        with lock:
            with open(log_file, "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": self.command, "path": path, "auth": auth,
                                    "accept": self.headers.get("Accept", ""),
                                    "body": raw.decode("utf-8", "replace")}) + "\n")
            n = calls.get(key, 0)
            calls[key] = n + 1
        plan = load_plan()
        if path == "/download/export.zip":
            out = io.BytesIO()
            with zipfile.ZipFile(out, "w") as z:
                for name, content in plan.get("export", {}).items():
                    z.writestr(name, content)
            return self.send_bytes(out.getvalue())
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        accepted = plan.get("tokens")
        if plan.get("refuse_always") or (accepted is not None and token not in accepted):
            return self.reply(401, {"error": {"code": "unauthorised", "message": "That sign-in has expired."}})
        if key == "POST /v1/ai/task" and "task" in plan:
            return self.stream_task(plan["task"])
        answer = plan.get("routes", {}).get(key)
        if isinstance(answer, list):
            answer = answer[min(n, len(answer) - 1)] if answer else None
        if answer is None and path.endswith("/export") and self.command == "POST" and "export" in plan:
            answer = {"status": 200, "body": {"url": "http://127.0.0.1:%d/download/export.zip" % self.server.server_port}}
        if answer is None:
            return self.reply(404, {"error": {"code": "not_found", "message": "No such thing here."}})
        while answer.get("hold_until") and not os.path.exists(answer["hold_until"]):
            time.sleep(0.02)
        if "text" in answer:
            return self.reply(answer.get("status", 200), text=answer["text"])
        return self.reply(answer.get("status", 200), dropped(answer.get("body"), set(plan.get("drop", []))))

    def send_bytes(self, data):
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def stream_task(self, task):
        if "status" in task:
            return self.reply(task["status"], task.get("body", {}))
        self.send_response(200)
        self.send_header("Content-Type", task.get("content_type", "application/x-ndjson"))
        self.send_header("Connection", "close")
        self.end_headers()
        for line in task.get("lines", []):
            text = line if isinstance(line, str) else json.dumps(line)
            self.wfile.write(text.encode() + b"\n")
            self.wfile.flush()
        self.close_connection = True

    do_GET = do_POST = do_DELETE = do_PUT = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_port))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
