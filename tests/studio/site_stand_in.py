#!/usr/bin/env python3
"""A loopback stand-in of the hosted-site service for the studio's site requests.

    site_stand_in.py PORT_FILE

Listens on 127.0.0.1 only and writes its port into PORT_FILE. Beside that
file it reads plan.json afresh for every request and appends each request to
requests.jsonl (method, path, the Authorization, Accept and Content-Type
headers, the body). The plan maps "<METHOD> <path>" to an answer:

  status     the status (200 when missing)
  type       the Content-Type (application/json when missing; "" sends none)
  location   a Location header (for a redirect)
  body       the whole body as text, sent with a Content-Length
  lines      texts sent one a line with chunked encoding, each chunk flushed
  split      with lines: every line sent in pieces of this many bytes
  silent     with lines: seconds to wait, saying nothing, after them
  after      with lines: more lines sent after the silence
  tail       with lines: a text sent last without a line feed
  break      with lines: the connection is cut at the end, with no final chunk

A path the plan does not name gets 404 with the service's error form.
"""
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port_file = sys.argv[1]
folder = os.path.dirname(port_file)
plan_file = os.path.join(folder, "plan.json")
log_file = os.path.join(folder, "requests.jsonl")
lock = threading.Lock()


def load_plan():
    try:
        with open(plan_file, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        # The path as sent: the server's own handling folds a leading "//".
        path = self.requestline.split(" ")[1]
        with lock:
            with open(log_file, "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": self.command, "path": path,
                                    "auth": self.headers.get("Authorization", ""),
                                    "accept": self.headers.get("Accept", ""),
                                    "type": self.headers.get("Content-Type", ""),
                                    "has_body": length > 0 or "Transfer-Encoding" in self.headers,
                                    "body": raw.decode("utf-8", "replace")}) + "\n")
        answer = load_plan().get("%s %s" % (self.command, path))
        if answer is None:
            answer = {"status": 404, "body": json.dumps({"error": {"code": "not_found", "message": "No such thing."}})}
        self.send_response(answer.get("status", 200))
        content_type = answer.get("type", "application/json")
        if content_type:
            self.send_header("Content-Type", content_type)
        if "location" in answer:
            self.send_header("Location", answer["location"])
        if "lines" not in answer:
            data = answer.get("body", "").encode()
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        split = answer.get("split") or 0

        def send(data):
            pieces = [data[i:i + split] for i in range(0, len(data), split)] if split else [data]
            for piece in pieces:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()

        for line in answer["lines"]:
            send(line.encode() + b"\n")
        if answer.get("silent"):
            time.sleep(answer["silent"])
        try:
            for line in answer.get("after", []):
                send(line.encode() + b"\n")
            if answer.get("tail"):
                send(answer["tail"].encode())
        except OSError:
            return  # the client stopped listening
        if answer.get("break"):
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        try:
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass
        self.close_connection = True

    do_GET = do_POST = do_DELETE = do_PUT = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_port))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
