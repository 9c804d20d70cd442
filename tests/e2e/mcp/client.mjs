// An agent host's side of the bridge, played by the official MCP TypeScript SDK: it starts the
// bridge through the SDK's stdio transport and relays requests from the test to it.
//
//   node client.mjs PROGRAM [ARGUMENT...]
//
// After the SDK's own "initialize" exchange, one line describes the server:
//   {"protocolVersion": ..., "serverInfo": ..., "capabilities": ..., "instructions": ...}
// Then each line read on standard input is one request, answered by one line on standard output:
//   {"method": "tools/list"}                                  -> the SDK's ListToolsResult
//   {"method": "tools/call", "name": N, "arguments": {...}}   -> the SDK's CallToolResult
//   {"method": "ping"}                                        -> {}
// A request the SDK rejects is answered {"sdkError": MESSAGE}. The end of input closes the
// client, which stops the bridge.

import readline from 'node:readline';

import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StdioClientTransport} from '@modelcontextprotocol/sdk/client/stdio.js';

const [program, ...args] = process.argv.slice(2);
if (!program) {
  process.stderr.write('usage: node client.mjs PROGRAM [ARGUMENT...]\n');
  process.exit(2);
}

function answer(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

const transport = new StdioClientTransport({command: program, args, stderr: 'inherit'});
// The transport learns the negotiated version from the client; keep it for the test to see.
let protocolVersion = null;
transport.setProtocolVersion = (version) => {
  protocolVersion = version;
};

const client = new Client({name: 'vardelin-e2e', version: '1.0.0'});
try {
  await client.connect(transport);
} catch (error) {
  answer({sdkError: String(error && error.message ? error.message : error)});
  process.exit(1);
}
answer({
  protocolVersion,
  serverInfo: client.getServerVersion() ?? null,
  capabilities: client.getServerCapabilities() ?? null,
  instructions: client.getInstructions() ?? null,
});

async function relay(request) {
  switch (request.method) {
    case 'tools/list':
      return client.listTools();
    case 'tools/call':
      return client.callTool({name: request.name, arguments: request.arguments ?? {}});
    case 'ping':
      return client.ping();
    default:
      throw new Error(`unknown request: ${request.method}`);
  }
}

// One request at a time, in order: the answers must come back in the order of the lines.
const lines = readline.createInterface({input: process.stdin, crlfDelay: Infinity});
for await (const line of lines) {
  if (line.trim() === '') {
    continue;
  }
  try {
    answer(await relay(JSON.parse(line)));
  } catch (error) {
    answer({sdkError: String(error && error.message ? error.message : error)});
  }
}
await client.close();
