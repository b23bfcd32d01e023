// The smallest stdio MCP server the official SDK makes: one tool, nothing
// else. The SDK answers ping itself. Used as the baseline of the ping benchmark.
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';

const server = new McpServer({ name: 'sdk-baseline', version: '1.0.0' });
server.tool('echo', 'Returns its input', async () => ({ content: [{ type: 'text', text: 'ok' }] }));
await server.connect(new StdioServerTransport());
