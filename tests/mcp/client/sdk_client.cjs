// Connects the official MCP TypeScript SDK client to TavelQuorn through the
// bridge program given as the first argument, lists the tools, calls one
// that exists and one that does not, and prints what it saw as one JSON
// object on standard output.
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

async function main() {
  const bridge = process.argv[2];
  const transport = new StdioClientTransport({ command: bridge, args: [], env: process.env, stderr: "inherit" });
  const client = new Client({ name: "sdk-test-client", version: "1.0.0" });
  await client.connect(transport);

  const listed = await client.listTools();
  const called = await client.callTool({ name: "remember", arguments: { text: "hello from the SDK" } });
  let unknown = null;
  try {
    await client.callTool({ name: "no_such_tool", arguments: {} });
  } catch (err) {
    unknown = { code: err.code, message: err.message, data: err.data };
  }
  const report = {
    server: client.getServerVersion(),
    instructions_bytes: Buffer.byteLength(client.getInstructions() || ""),
    capabilities: client.getServerCapabilities(),
    tools: listed.tools.map((t) => t.name),
    called,
    unknown,
  };
  await client.close();
  process.stdout.write(JSON.stringify(report) + "\n");
}

main().catch((err) => {
  process.stderr.write("sdk client failed: " + (err && err.stack ? err.stack : String(err)) + "\n");
  process.exit(1);
});
