"""A loopback HTTPS stand-in for the release site that serves the update
manifest. Usage: update_server.py CERT KEY PORT_FILE. Paths:
/manifest.json (a newer release), /same.json (this release), /big.json (a
manifest past 64 KiB), /to-http (a redirect to plain http), /to-https (a
redirect to /manifest.json), /twice.json (this release whose version is
given a second time as a newer one), /trailing.json (a newer release with
a second object after it), /missing (404)."""
import http.server
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import loopback_https  # noqa: E402

cert, key, port_file = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_body(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        port = self.server.server_address[1]
        if self.path == "/manifest.json":
            self.send_body(json.dumps({"version": "v2.3.0", "url": "https://example.test/download"}).encode())
        elif self.path == "/same.json":
            self.send_body(json.dumps({"version": "2.1.2", "url": "https://example.test/download"}).encode())
        elif self.path == "/big.json":
            self.send_body(json.dumps({"version": "9", "url": "https://example.test/d", "pad": "x" * 70000}).encode())
        elif self.path == "/twice.json":
            self.send_body(b'{"version":"2.1.2","url":"https://example.test/download","version":"v2.3.0"}')
        elif self.path == "/trailing.json":
            self.send_body(b'{"version":"v2.3.0","url":"https://example.test/download"}{"version":"2.1.2"}')
        elif self.path == "/to-http":
            self.redirect("http://127.0.0.1:%d/manifest.json" % port)
        elif self.path == "/to-https":
            self.redirect("https://127.0.0.1:%d/manifest.json" % port)
        else:
            self.send_error(404)


loopback_https.serve(Handler, cert, key, port_file)
