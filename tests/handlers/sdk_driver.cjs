// Drives TavelQuorn's tools with the official MCP TypeScript SDK client,
// connected through the bridge program given as the first argument, on
// behalf of a test that writes one request per line on standard input:
//   {"id": 1, "tool": "remember", "arguments": {...}}
// and reads one answer per line on standard output:
//   {"id": 1, "result": <structuredContent>, "schema_errors": null | "<text>"}
//   {"id": 1, "error": {"code": ..., "message": ..., "data": ...}}
// Every result is also checked against its tool's output schema with Ajv's
// draft 2020-12 validator (the SDK checks it too). The first line written is
// {"ready": true, "tools": [...]} once the client is connected.
const readline = require("node:readline");
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const Ajv2020 = require("ajv/dist/2020.js").default;

const ajv = new Ajv2020({ strict: false, allErrors: true, allowUnionTypes: true });
const unsigned = (max) => ({ type: "number", validate: (x) => Number.isInteger(x) && x >= 0 && x <= max });
ajv.addFormat("uint16", unsigned(65535));
ajv.addFormat("uint32", unsigned(4294967295));
ajv.addFormat("uint64", unsigned(Number.POSITIVE_INFINITY));
ajv.addFormat("uint", unsigned(Number.POSITIVE_INFINITY));
ajv.addFormat("float", { type: "number", validate: Number.isFinite });
ajv.addFormat("double", { type: "number", validate: Number.isFinite });

const write = (value) => process.stdout.write(JSON.stringify(value) + "\n");

async function main() {
  const transport = new StdioClientTransport({
    command: process.argv[2],
    args: [],
    env: process.env,
    stderr: "inherit",
  });
  const client = new Client({ name: "sdk-handlers-test", version: "1.0.0" });
  await client.connect(transport);
  const listed = await client.listTools();
  const validators = new Map();
  for (const tool of listed.tools) {
    if (tool.outputSchema) validators.set(tool.name, ajv.compile(tool.outputSchema));
  }
  write({ ready: true, tools: listed.tools.map((t) => t.name) });

  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    const request = JSON.parse(line);
    try {
      const answer = await client.callTool({ name: request.tool, arguments: request.arguments ?? {} });
      const validate = validators.get(request.tool);
      let schemaErrors = "no output schema";
      if (validate) schemaErrors = validate(answer.structuredContent) ? null : ajv.errorsText(validate.errors);
      write({ id: request.id, result: answer.structuredContent, schema_errors: schemaErrors });
    } catch (err) {
      write({ id: request.id, error: { code: err.code, message: err.message, data: err.data } });
    }
  }
  await client.close();
}

main().catch((err) => {
  process.stderr.write("sdk driver failed: " + (err && err.stack ? err.stack : String(err)) + "\n");
  process.exit(1);
});
