// Runs MCP steps with the official MCP TypeScript SDK client through the
// bridge program given as the first argument; the second is a JSON array of
// steps: {"op":"list"}, {"op":"ping"} or {"op":"call","name":...,
// "arguments":{...}}. Prints one JSON line as soon as the session is up
// ({"connected":{server, instructions_bytes, capabilities}}), then one line
// per step as soon as it is answered ({"step":i,"ok":true,"result":...} or
// {"step":i,"ok":false,"error":{code,message,data}}), so that a caller
// whose server goes away mid-run still reads every answer it got. A step
// that fails does not stop the run; a lost connection does (exit 1).
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

function line(value) {
  process.stdout.write(JSON.stringify(value) + "\n");
}

async function run(client, step) {
  switch (step.op) {
    case "list":
      return (await client.listTools()).tools.map((t) => t.name);
    case "ping":
      return await client.ping();
    case "call":
      return await client.callTool({ name: step.name, arguments: step.arguments || {} });
    default:
      throw new Error("unknown step " + step.op);
  }
}

async function main() {
  const bridge = process.argv[2];
  const steps = JSON.parse(process.argv[3] || "[]");
  const name = process.env.TQ_SDK_CLIENT_NAME || "sdk-test-client";
  const transport = new StdioClientTransport({ command: bridge, args: [], env: process.env, stderr: "inherit" });
  const client = new Client({ name, version: "1.0.0" });
  let closed = false;
  client.onclose = () => {
    closed = true;
  };
  await client.connect(transport);
  line({
    connected: {
      server: client.getServerVersion(),
      instructions_bytes: Buffer.byteLength(client.getInstructions() || ""),
      capabilities: client.getServerCapabilities(),
    },
  });
  for (let i = 0; i < steps.length; i++) {
    try {
      line({ step: i, ok: true, result: await run(client, steps[i]) });
    } catch (err) {
      if (closed) throw err;
      line({ step: i, ok: false, error: { code: err.code, message: err.message, data: err.data } });
    }
  }
  await client.close();
}

main().catch((err) => {
  process.stderr.write("sdk client failed: " + (err && err.stack ? err.stack : String(err)) + "\n");
  process.exit(1);
});
