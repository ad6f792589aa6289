"""A loopback HTTPS stand-in for the TavelQuorn Live service and its storage.

Usage: live_stub.py CERT KEY PORT_FILE LOG_FILE PLAN_FILE. Answers every
request from the plan file (read afresh at each request): a JSON object
keyed by "<METHOD> <path>" (path with its query) whose values say
  status, body (text) or body_b64, type (Content-Type), location,
  length (a body of that many "x" bytes), slow (send the headers and five
  bytes of a longer body, then wait that many seconds).
A request with no entry gets 404 with an error body. Every request is
appended to the log as one JSON line: method, path, headers (in order, as
sent) and the body in base64. The port it bound is written to PORT_FILE.
"""
import base64
import http.server
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common"))
import loopback_https  # noqa: E402

cert, key, port_file, log_file, plan_file = sys.argv[1:6]
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body_b64": base64.b64encode(body).decode()}
        with log_lock:
            with open(log_file, "a") as log:
                log.write(json.dumps(entry) + "\n")
        try:
            with open(plan_file) as f:
                plan = json.load(f)
        except (OSError, ValueError):
            plan = {}
        step = plan.get("%s %s" % (self.command, self.path))
        if step is None:
            step = {"status": 404, "type": "application/json",
                    "body": '{"error":{"code":"not_found","message":"no route"}}'}
        if "body_b64" in step:
            payload = base64.b64decode(step["body_b64"])
        elif "length" in step:
            payload = b"x" * step["length"]
        else:
            payload = step.get("body", "").encode()
        self.send_response(step.get("status", 200))
        self.send_header("Content-Type", step.get("type", "application/json"))
        if "location" in step:
            self.send_header("Location", step["location"])
        if "slow" in step:
            self.send_header("Content-Length", str(len(payload) + 100))
            self.end_headers()
            self.wfile.write(payload[:5] or b"xxxxx")
            self.wfile.flush()
            time.sleep(step["slow"])
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


loopback_https.serve(Handler, cert, key, port_file)
