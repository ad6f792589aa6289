// The official MCP TypeScript SDK client driven step by step by a test.
//   node mcp_sdk_driver.cjs <bridge program> [<argument>...]
//     starts the bridge (or a command such as a shell that runs it) as an
//     AI client's configuration would and talks MCP through its standard
//     streams;
//   node mcp_sdk_driver.cjs --socket <socket path>
//     connects straight to the daemon's socket and sends the local preamble
//     first, as the system's own programs do (the daemon then sees node at
//     the other end).
// The client names itself TQ_SDK_CLIENT_NAME (default "sdk-test-client").
// The bridge gets this process's whole environment, unless TQ_SDK_ENTRY_ENV
// holds a JSON object of names and values: then, as an AI client starts the
// servers of its configuration, it gets only the SDK's default variables
// (getDefaultEnvironment: HOME, LOGNAME, PATH, SHELL, TERM, USER) and those.
//
// Steps come on standard input, one JSON object a line:
//   {"op":"list"}  {"op":"ping"}  {"op":"call","name":...,"arguments":{...}}
//   {"op":"request","method":...,"params":{...}}   (a custom request)
// Answers go to standard output, one JSON line each, written as soon as
// they are known so that a caller whose server goes away mid-run still
// reads every answer it got:
//   {"connected":{server, instructions_bytes, capabilities}}  once, first
//   {"step":i,"ok":true,"result":...}                          per step
//   {"step":i,"ok":false,"error":{code,message,data}}
// A call's answer also carries "schema_errors": null when its structured
// content passes the tool's output schema under Ajv's draft 2020-12
// validator, else the errors' text ("no output schema" for a tool without
// one). The SDK checks the same schema itself once the tools are listed,
// which the driver does before the first call. A step that fails does not
// stop the run; a lost connection does (exit 1).
const net = require("node:net");
const readline = require("node:readline");
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { ResultSchema } = require("@modelcontextprotocol/sdk/types.js");
const { AjvJsonSchemaValidator } = require("@modelcontextprotocol/sdk/validation/ajv");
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

// Newline-delimited JSON-RPC over the daemon's socket, opened by the
// preamble that marks a local program.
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

function transport_from(args) {
  if (args[0] === "--socket") return new SocketTransport(args[1]);
  const entry = process.env.TQ_SDK_ENTRY_ENV;
  // The SDK adds its defaults to an entry's own variables itself.
  const env = entry === undefined ? process.env : JSON.parse(entry);
  return new StdioClientTransport({ command: args[0], args: args.slice(1), env, stderr: "inherit" });
}

// Tool name to its output schema, filled by the first listing; each is
// compiled on the first call of its tool. Compiling every tool's schema at
// the listing cost each client start most of a CPU second, and every
// schema's strict compile is the catalogue tests' own check.
let schemas = null;
const validators = new Map();

// The SDK's own validator, which compiles every output schema when the
// tools are listed (most of a CPU second, as above). A listing a test asks
// for keeps that; the one the driver makes before a first call compiles
// each schema when the SDK first checks its tool's result, with the same
// validator.
class ListingValidator {
  constructor() {
    this.sdk = new AjvJsonSchemaValidator();
    this.eager = true;
  }
  getValidator(schema) {
    if (this.eager) return this.sdk.getValidator(schema);
    let compiled = null;
    return (input) => (compiled ??= this.sdk.getValidator(schema))(input);
  }
}
const sdk_validator = new ListingValidator();

async function list_tools(client, eager) {
  sdk_validator.eager = eager;
  const listed = await client.listTools();
  schemas = new Map();
  validators.clear();
  for (const tool of listed.tools) {
    if (tool.outputSchema) schemas.set(tool.name, tool.outputSchema);
  }
  return listed.tools.map((t) => t.name);
}

function validator_of(name) {
  if (!validators.has(name) && schemas.has(name)) validators.set(name, ajv.compile(schemas.get(name)));
  return validators.get(name);
}

async function run(client, step) {
  switch (step.op) {
    case "list":
      return { result: await list_tools(client, true) };
    case "ping":
      return { result: await client.ping() };
    case "call": {
      if (!schemas) await list_tools(client, false);
      const answer = await client.callTool({ name: step.name, arguments: step.arguments || {} });
      const validate = validator_of(step.name);
      let schemaErrors = "no output schema";
      if (validate) schemaErrors = validate(answer.structuredContent) ? null : ajv.errorsText(validate.errors);
      return { result: answer, schema_errors: schemaErrors };
    }
    case "request":
      return { result: await client.request({ method: step.method, params: step.params }, ResultSchema) };
    default:
      throw new Error("unknown step " + step.op);
  }
}

async function main() {
  const name = process.env.TQ_SDK_CLIENT_NAME || "sdk-test-client";
  const client = new Client({ name, version: "1.0.0" }, { jsonSchemaValidator: sdk_validator });
  let closed = false;
  client.onclose = () => {
    closed = true;
  };
  await client.connect(transport_from(process.argv.slice(2)));
  write({
    connected: {
      server: client.getServerVersion(),
      instructions_bytes: Buffer.byteLength(client.getInstructions() || ""),
      capabilities: client.getServerCapabilities(),
    },
  });
  let i = 0;
  for await (const line of readline.createInterface({ input: process.stdin })) {
    if (!line.trim()) continue;
    const index = i++;
    try {
      write({ step: index, ok: true, ...(await run(client, JSON.parse(line))) });
    } catch (err) {
      if (closed) throw err;
      write({ step: index, ok: false, error: { code: err.code, message: err.message, data: err.data } });
    }
  }
  await client.close();
}

main().catch((err) => {
  process.stderr.write("sdk driver failed: " + (err && err.stack ? err.stack : String(err)) + "\n");
  process.exit(1);
});
