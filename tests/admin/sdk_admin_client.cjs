// The official MCP TypeScript SDK client as one of the system's own
// programs: it connects straight to the daemon's socket (no bridge, so the
// daemon sees this program at the other end), sends the local preamble,
// initializes as "tavelquorn-internal", sends each custom request given as
// a JSON list of [method, params] pairs in the second argument, and prints
// the answers (the result, or {"error": {code, message}}) as one JSON list.
const net = require("net");
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { ResultSchema } = require("@modelcontextprotocol/sdk/types.js");

class SocketTransport {
  constructor(path) {
    this.path = path;
    this.buffer = "";
  }
  start() {
    return new Promise((resolve, reject) => {
      this.socket = net.createConnection(this.path, () => {
        this.socket.write(JSON.stringify({ tavelquorn_role: "local" }) + "\n");
        resolve();
      });
      this.socket.on("error", (err) => (this.onerror ? this.onerror(err) : reject(err)));
      this.socket.on("close", () => this.onclose && this.onclose());
      this.socket.on("data", (chunk) => {
        this.buffer += chunk.toString("utf8");
        let end;
        while ((end = this.buffer.indexOf("\n")) >= 0) {
          const line = this.buffer.slice(0, end);
          this.buffer = this.buffer.slice(end + 1);
          if (line.trim() && this.onmessage) this.onmessage(JSON.parse(line));
        }
      });
    });
  }
  send(message) {
    return new Promise((resolve) => this.socket.write(JSON.stringify(message) + "\n", resolve));
  }
  close() {
    this.socket.end();
    return Promise.resolve();
  }
}

async function main() {
  const requests = JSON.parse(process.argv[3]);
  const client = new Client({ name: "tavelquorn-internal", version: "1.0.0" });
  await client.connect(new SocketTransport(process.argv[2]));
  const answers = [];
  for (const [method, params] of requests) {
    try {
      answers.push(await client.request({ method, params }, ResultSchema));
    } catch (err) {
      answers.push({ error: { code: err.code, message: err.message } });
    }
  }
  await client.close();
  process.stdout.write(JSON.stringify(answers) + "\n");
}

main().catch((err) => {
  process.stderr.write("sdk client failed: " + (err && err.stack ? err.stack : String(err)) + "\n");
  process.exit(1);
});
