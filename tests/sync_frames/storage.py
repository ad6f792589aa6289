"""A loopback stand-in for the storage that presigned batch addresses point
to: plain http on 127.0.0.1, a port the system picks written to the file
named by the one argument (through a rename).

  GET /blobs/<name>?<anything>   the file <name> of the folder beside the
                                 port file, 404 when there is none
  GET /status/<code>             an answer with that status
  GET /redirect/<name>           302 to /blobs/<name> (never to be followed)

Every request line is appended to requests.log beside the port file. Exits
when the test binary that started it goes away."""
import http.server
import os
import sys
import threading
import time


def _exit_with_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


PORT_FILE = sys.argv[1]
FOLDER = os.path.dirname(PORT_FILE)


class Storage(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(os.path.join(FOLDER, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        path = self.path.split("?", 1)[0]
        parts = path.strip("/").split("/")
        if len(parts) == 2 and parts[0] == "blobs" and parts[1].isalnum():
            try:
                with open(os.path.join(FOLDER, "blobs", parts[1]), "rb") as f:
                    return self.answer(200, f.read())
            except FileNotFoundError:
                return self.answer(404, b"no such blob")
        if len(parts) == 2 and parts[0] == "status" and parts[1].isdigit():
            return self.answer(int(parts[1]), b"storage says no")
        if len(parts) == 2 and parts[0] == "redirect":
            return self.answer(302, b"", [("Location", "/blobs/" + parts[1])])
        return self.answer(400, b"unknown path")


threading.Thread(target=_exit_with_parent, args=(os.getppid(),), daemon=True).start()
os.makedirs(os.path.join(FOLDER, "blobs"), exist_ok=True)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Storage)
server.daemon_threads = True
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
