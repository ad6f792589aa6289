"""A loopback HTTPS file server for the download tests.

Serves the files of a folder with byte ranges, answers /redirect-http and
/redirect-https with a redirect to /model.bin over that scheme, and logs
every request with its Range header. Usage: https_server.py ROOT CERT KEY
PORT_FILE LOG_FILE. The port it bound is written to PORT_FILE.
"""
import http.server
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common"))
import loopback_https  # noqa: E402

root, cert, key, port_file, log_file = sys.argv[1:6]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log_file, "a") as log:
            log.write("%s range=%s\n" % (self.path, self.headers.get("Range", "")))
        port = self.server.server_address[1]
        if self.path.startswith("/redirect-http"):
            scheme = "https" if self.path.startswith("/redirect-https") else "http"
            self.send_response(302)
            self.send_header("Location", "%s://127.0.0.1:%d/model.bin" % (scheme, port))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(root, os.path.basename(self.path))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        start = 0
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes=") and ranged.endswith("-"):
            start = int(ranged[6:-1])
        if start >= len(data) and start > 0:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % len(data))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if start > 0:
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(data) - start))
        self.end_headers()
        self.wfile.write(data[start:])


loopback_https.serve(Handler, cert, key, port_file)
