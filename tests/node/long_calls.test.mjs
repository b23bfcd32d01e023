// Long tool calls through the official MCP SDK client: korvod indexes a
// project into korvo-backend, whose test faults hold /batch-upload answers
// back, and meanwhile answers pings, honours cancellation, reports progress
// and, when the client shuts it down, keeps what it had uploaded.
// Binaries come from $KORVOD and $KORVO_BACKEND (scripts/node-tests.sh).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const TOKEN = 'long-calls-token';
const korvod = process.env.KORVOD;
const korvoBackend = process.env.KORVO_BACKEND;
const scratch = mkdtempSync(path.join(tmpdir(), 'korvo-long-'));
let backend;
let backendUrl;

function cleanEnv(extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (k.startsWith('KORVO_') || k.startsWith('PROMPT_ENHANCER') || k === 'SPDLOG_LEVEL') continue;
    env[k] = v;
  }
  return { ...env, ...extra };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

before(async () => {
  assert.ok(korvod && korvoBackend, 'KORVOD and KORVO_BACKEND must name the binaries');
  backend = spawn(korvoBackend, ['--listen', '127.0.0.1:0', '--data-dir', path.join(scratch, 'data'),
    '--enable-test-faults'], { env: cleanEnv({ KORVO_BACKEND_TOKEN: TOKEN }), stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  backend.stderr.setEncoding('utf8');
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`korvo-backend did not start: ${err}`)), 20000);
    backend.stderr.on('data', (chunk) => {
      err += chunk;
      const m = err.match(/listening on http:\/\/127\.0\.0\.1:(\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
  });
  backendUrl = `http://127.0.0.1:${port}`;
});

after(() => {
  backend?.kill('SIGTERM');
  rmSync(scratch, { recursive: true, force: true });
});

async function control(method, body) {
  const res = await fetch(`${backendUrl}/__test/faults`, {
    method,
    headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  assert.equal(res.status, 200, text);
  return JSON.parse(text);
}
const fault = (rule) => control('POST', rule);
const clearFaults = () => control('DELETE');
async function uploadsSeen() {
  const state = await control('GET');
  return state.requests['/batch-upload'] ?? 0;
}
async function waitForUploads(n, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  while ((await uploadsSeen()) < n) {
    if (Date.now() > end) throw new Error(`fewer than ${n} uploads within ${timeoutMs} ms`);
    await sleep(20);
  }
}

// A project of `files` small source files, each different (one blob each).
let projects = 0;
function makeProject(files) {
  const root = path.join(scratch, `project-${++projects}`);
  mkdirSync(path.join(root, '.korvod'), { recursive: true });
  mkdirSync(path.join(root, 'src'));
  for (let i = 0; i < files; ++i) {
    writeFileSync(path.join(root, 'src', `f${i}.c`), `int function_${projects}_${i}(void) { return ${i}; }\n`);
  }
  return root;
}

// korvod as the SDK starts it; `frames` records every message it sends.
async function connect(extraEnv = {}) {
  const transport = new StdioClientTransport({
    command: korvod,
    args: ['--base-url', backendUrl, '--token', TOKEN],
    env: cleanEnv(extraEnv),
    stderr: 'pipe',
  });
  const stderr = [];
  transport.stderr?.on('data', (chunk) => stderr.push(chunk.toString()));
  const client = new Client({ name: 'korvo-long-calls', version: '1.0.0' });
  await client.connect(transport);
  const frames = [];
  const onmessage = transport.onmessage;
  transport.onmessage = (message, extra) => {
    frames.push(message);
    onmessage?.(message, extra);
  };
  return { client, transport, frames, stderr: () => stderr.join('') };
}

const search = (root, query = 'function') => ({
  name: 'search_context',
  arguments: { project_root_path: root, query },
});

test('a ping is answered while an upload hangs', async () => {
  await clearFaults();
  const root = makeProject(20);
  await fault({ path: '/batch-upload', action: 'delay', delay_ms: 3000, count: 100 });
  const { client } = await connect();
  try {
    const before = await uploadsSeen();
    const call = client.callTool(search(root));
    await waitForUploads(before + 1);
    const latencies = [];
    for (let i = 0; i < 10; ++i) {
      const start = performance.now();
      await client.ping();
      latencies.push(performance.now() - start);
    }
    latencies.sort((a, b) => a - b);
    assert.ok(latencies[latencies.length - 1] < 500, `ping took ${latencies.join(', ')} ms`);
    const result = await call;
    assert.equal(result.isError, undefined, JSON.stringify(result));
  } finally {
    await clearFaults();
    await client.close();
  }
});

test('a cancelled call gets no reply and the next call starts at once', async () => {
  await clearFaults();
  const root = makeProject(20);
  await fault({ path: '/batch-upload', action: 'delay', delay_ms: 8000, count: 100 });
  const { client, frames } = await connect();
  try {
    const before = await uploadsSeen();
    const abort = new AbortController();
    const call = client.callTool(search(root), undefined, { signal: abort.signal });
    await waitForUploads(before + 1);
    const cancelledAt = performance.now();
    abort.abort('the user gave up');
    await assert.rejects(call);
    const next = await client.callTool({ name: 'search_context', arguments: {} });
    const waited = performance.now() - cancelledAt;
    assert.equal(next.content[0].text, 'Error: query is required');
    assert.ok(waited < 1000, `the next call waited ${waited.toFixed(0)} ms behind the cancelled one`);
    await sleep(200);
    // Request ids: initialize 0, the cancelled search 1, the next call 2.
    const answered = frames.filter((f) => 'result' in f || 'error' in f).map((f) => f.id);
    assert.deepEqual(answered, [2], 'a reply came for the cancelled call');
  } finally {
    await clearFaults();
    await client.close();
  }
});

test('progress comes with a token, nothing without', async () => {
  await clearFaults();
  await fault({ path: '/batch-upload', action: 'delay', delay_ms: 2500, count: 1 });
  const { client, frames } = await connect();
  try {
    const updates = [];
    const result = await client.callTool(search(makeProject(20)), undefined, {
      onprogress: (p) => updates.push(p),
    });
    assert.equal(result.isError, undefined, JSON.stringify(result));
    assert.ok(updates.length >= 1, 'no progress during a call of over 2 s');
    for (let i = 1; i < updates.length; ++i) assert.ok(updates[i].progress > updates[i - 1].progress);
    for (const u of updates) if (u.total !== undefined) assert.ok(u.progress <= u.total, JSON.stringify(u));

    const seenBefore = frames.length;
    await fault({ path: '/batch-upload', action: 'delay', delay_ms: 2500, count: 1 });
    const plain = await client.callTool(search(makeProject(20)));
    assert.equal(plain.isError, undefined);
    const progress = frames.slice(seenBefore).filter((f) => f.method === 'notifications/progress');
    assert.deepEqual(progress, [], 'progress without a progressToken');
  } finally {
    await clearFaults();
    await client.close();
  }
});

test('an error result carries isError', async () => {
  const { client } = await connect();
  try {
    const missing = path.join(scratch, 'no-such-project');
    const result = await client.callTool(search(missing));
    assert.equal(result.isError, true);
    assert.equal(result.content[0].text, `Error: Project path does not exist: ${missing}`);
  } finally {
    await client.close();
  }
});

test('close() during a first index keeps the uploaded part for the next run', async () => {
  await clearFaults();
  const root = makeProject(400);
  // The first batches go through; the rest hang until korvod gives up on them.
  await fault({ path: '/batch-upload', action: 'delay', delay_ms: 0, count: 2 });
  await fault({ path: '/batch-upload', action: 'delay', delay_ms: 20000, count: 1000 });
  const first = await connect({ SPDLOG_LEVEL: 'korvod=info' });
  const before = await uploadsSeen();
  const call = first.client.callTool(search(root)).catch((e) => e);
  await waitForUploads(before + 3);
  await sleep(300);
  const closing = performance.now();
  await first.client.close();
  const closeTook = performance.now() - closing;
  await call;
  assert.ok(closeTook < 2000, `korvod needed ${closeTook.toFixed(0)} ms to stop after its input closed`);

  await clearFaults();
  const second = await connect({ SPDLOG_LEVEL: 'korvod=info' });
  try {
    const result = await second.client.callTool(search(root));
    assert.equal(result.isError, undefined, JSON.stringify(result));
    const m = second.stderr().match(/Incremental indexing: (\d+) cached blobs, (\d+) new blobs/);
    assert.ok(m, second.stderr());
    const [cached, fresh] = [Number(m[1]), Number(m[2])];
    assert.ok(cached > 0, 'the second run uploaded everything again');
    assert.equal(cached + fresh, 400);
  } finally {
    await second.client.close();
  }
});
