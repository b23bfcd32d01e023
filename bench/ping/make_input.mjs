// Writes the benchmark inputs: initialize, the initialized notification and
// N ping requests, once in line framing and once in header framing.
// Usage: node make_input.mjs N OUT_DIR
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

const n = Number(process.argv[2] ?? 20000);
const dir = process.argv[3] ?? '.';
const messages = [
  JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize', params: {
    protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } }),
  JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }),
];
for (let i = 1; i <= n; i++) messages.push(JSON.stringify({ jsonrpc: '2.0', id: i, method: 'ping' }));
writeFileSync(join(dir, 'line.jsonl'), messages.map((m) => m + '\n').join(''));
writeFileSync(join(dir, 'header.lsp'),
  messages.map((m) => `Content-Length: ${Buffer.byteLength(m)}\r\n\r\n${m}`).join(''));
