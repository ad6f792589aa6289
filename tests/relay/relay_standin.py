"""A loopback stand-in for the relay service, for the relay client's tests.

Started with the path of a port file. It makes a throwaway certificate
authority and a certificate for localhost only with the openssl
program (ca.pem beside the port file is what the client is told to trust),
then listens on 127.0.0.1 only:

- a websocket server behind TLS whose path picks its behaviour:
  /device          accepts and records everything;
  /unauthorized    refuses the upgrade with 401 Unauthorized;
  /close-at-once   accepts and closes at once;
  /silent          accepts and never answers a ping;
- a TCP port that accepts and then says nothing (a stalled handshake);
- a control port for the test: one JSON command per line, one JSON answer
  per line: {"cmd":"state"}, {"cmd":"send","conn":n,"text":t},
  {"cmd":"close","conn":n}.

ports.json holds the three ports; the port file (written last, through a
rename) holds the control port."""
import asyncio
import http
import json
import os
import ssl
import subprocess
import sys
import threading
import time

import websockets
import websockets.legacy.server

FOLDER = os.path.dirname(os.path.abspath(sys.argv[1]))
connections = []
sockets = {}


def make_certificates():
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=FOLDER, check=True, capture_output=True)

    # P-256 keys: an RSA key's prime search cost a CPU second or so each,
    # twice for every test that starts a relay.
    curve = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")
    openssl("req", "-x509", *curve, "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=relay test CA")
    openssl("req", *curve, "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=localhost")
    with open(os.path.join(FOLDER, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class RecordingProtocol(websockets.legacy.server.WebSocketServerProtocol):
    record = None

    async def process_request(self, path, request_headers):
        self.record = {"id": len(connections), "path": path, "headers": list(request_headers.raw_items()),
                       "received": [], "pings": 0, "open": False}
        connections.append(self.record)
        if path == "/unauthorized":
            return (http.HTTPStatus.UNAUTHORIZED, [], b"")
        return None

    async def pong(self, data=b""):
        if self.record is not None:
            self.record["pings"] += 1
            self.record.setdefault("ping_payloads", []).append(data.hex())
        if self.record is not None and self.record["path"] == "/silent":
            return
        await super().pong(data)


async def handler(ws):
    record = ws.record
    record["open"] = True
    sockets[record["id"]] = ws
    try:
        if record["path"] == "/close-at-once":
            await ws.close()
            return
        async for message in ws:
            record["received"].append(message if isinstance(message, str) else {"binary": message.hex()})
    except websockets.ConnectionClosed:
        pass
    finally:
        record["open"] = False


async def control(reader, writer):
    while True:
        line = await reader.readline()
        if not line:
            break
        command = json.loads(line)
        answer = {"ok": True}
        if command["cmd"] == "state":
            answer = {"connections": connections}
        elif command["cmd"] == "send":
            ws = sockets.get(command["conn"])
            try:
                await ws.send(command["text"])
            except Exception as e:  # a closed connection is the test's business
                answer = {"ok": False, "error": str(e)}
        elif command["cmd"] == "close":
            await sockets[command["conn"]].close()
        writer.write((json.dumps(answer) + "\n").encode())
        await writer.drain()
    writer.close()


async def stall(reader, writer):
    await asyncio.sleep(3600)


def exit_with_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


async def main():
    make_certificates()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(FOLDER, "server.pem"), os.path.join(FOLDER, "server.key"))
    relay = await websockets.serve(handler, "127.0.0.1", 0, ssl=context, create_protocol=RecordingProtocol,
                                   ping_interval=None, max_size=16 * 1024 * 1024)
    stalled = await asyncio.start_server(stall, "127.0.0.1", 0)
    # A control line carries a whole message to send, oversize ones too.
    controller = await asyncio.start_server(control, "127.0.0.1", 0, limit=32 * 1024 * 1024)
    ports = {"wss": relay.sockets[0].getsockname()[1], "stall": stalled.sockets[0].getsockname()[1],
             "control": controller.sockets[0].getsockname()[1]}
    with open(os.path.join(FOLDER, "ports.json"), "w") as f:
        json.dump(ports, f)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(ports["control"]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    await asyncio.Future()


threading.Thread(target=exit_with_parent, args=(os.getppid(),), daemon=True).start()
asyncio.run(main())
