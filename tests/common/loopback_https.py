"""Serving a test's HTTP handler over TLS on a free loopback port.

serve(handler_class, cert, key, port_file) binds 127.0.0.1 on a port the
system picks, writes that port to port_file (through a rename, so a reader
never sees half of it) and serves until the test binary that started it
goes away."""
import http.server
import os
import ssl
import threading
import time


def _exit_with_parent(parent):
    # A test binary that dies leaves no server behind.
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def serve(handler_class, cert, key, port_file):
    threading.Thread(target=_exit_with_parent, args=(os.getppid(),), daemon=True).start()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()
