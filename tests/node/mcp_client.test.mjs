// The official MCP TypeScript SDK client drives korvod over stdio: the
// handshake, the tool list and a tool call whose arguments are missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const korvod = process.env.KORVOD;

// The test's environment without the variables that switch korvod's tools.
function cleanEnv(extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (k.startsWith('KORVO_') || k.startsWith('PROMPT_ENHANCER') || k === 'SPDLOG_LEVEL') continue;
    env[k] = v;
  }
  return { ...env, ...extra };
}

async function connect(env) {
  const transport = new StdioClientTransport({
    command: korvod,
    args: ['--base-url', 'http://127.0.0.1:9', '--token', 'test-token'],
    env,
    stderr: 'pipe',
  });
  const client = new Client({ name: 'korvo-node-test', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

test('SDK client: initialize, list tools, call search_context', async () => {
  assert.ok(korvod, 'KORVOD must name the korvod binary');
  const client = await connect(cleanEnv());
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'korvod', version: '0.1.12' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), [
      'search_context', 'enhance_prompt', 'memory', 'recall', 'memory_forget', 'memory_list',
      'memory_profile', 'memory_event', 'batch_learn', 'taste_context', 'taste_profile',
      'task_group', 'task', 'plan', 'ask_project',
    ]);
    const search = tools[0];
    assert.equal(Buffer.byteLength(search.description, 'utf8'), 1726);
    assert.deepEqual(search.inputSchema.required, ['project_root_path', 'query']);
    assert.equal(Buffer.byteLength(tools[1].description, 'utf8'), 887);

    const result = await client.callTool({ name: 'search_context', arguments: {} });
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    assert.match(result.content[0].text, /^Error: /);
    assert.equal(result.isError, true);

    await client.ping();
  } finally {
    await client.close();
  }
});

test('SDK client: switched-off tools are absent and refused', async () => {
  const client = await connect(cleanEnv({ KORVO_ENABLE_TASK_TOOLS: 'off', PROMPT_ENHANCER: 'disabled' }));
  try {
    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    assert.ok(!names.includes('plan') && !names.includes('enhance_prompt'));
    assert.equal(names.length, 10);
    await assert.rejects(
      client.callTool({ name: 'plan', arguments: {} }),
      (err) => err.code === -32602 && /Tool 'plan' is disabled/.test(err.message),
    );
  } finally {
    await client.close();
  }
});
