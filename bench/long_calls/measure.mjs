// Drives korvod with the official MCP SDK client during first index runs of
// one project into a fresh korvo-backend and writes the figures as JSON.
// Usage: node measure.mjs PROJECT_ROOT OUT_JSON   (KORVOD, KORVO_BACKEND set)
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Client } from '../../tests/node/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { StdioClientTransport } from '../../tests/node/node_modules/@modelcontextprotocol/sdk/dist/esm/client/stdio.js';

const [root, outFile] = process.argv.slice(2);
const TOKEN = 'bench-token-long-calls'; // korvo-backend refuses tokens under 16 characters
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const scratch = mkdtempSync(path.join(tmpdir(), 'korvo-calls-'));
const longCall = { timeout: 3600_000, resetTimeoutOnProgress: true };

function env(extra = {}) {
  const e = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (k.startsWith('KORVO_') || k.startsWith('PROMPT_ENHANCER') || k === 'SPDLOG_LEVEL') continue;
    e[k] = v;
  }
  return { ...e, ...extra };
}

async function startBackend() {
  const child = spawn(process.env.KORVO_BACKEND, ['--listen', '127.0.0.1:0', '--data-dir',
    mkdtempSync(path.join(scratch, 'data-'))], { env: env({ KORVO_BACKEND_TOKEN: TOKEN }), stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.setEncoding('utf8');
  const port = await new Promise((resolve, reject) => {
    child.stderr.on('data', (c) => {
      err += c;
      const m = err.match(/listening on http:\/\/127\.0\.0\.1:(\d+)/);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`korvo-backend exited (${code}): ${err}`)));
  });
  return { child, url: `http://127.0.0.1:${port}` };
}

async function connect(url) {
  const transport = new StdioClientTransport({
    command: process.env.KORVOD, args: ['--base-url', url, '--token', TOKEN],
    env: env({ SPDLOG_LEVEL: 'korvod=info' }), stderr: 'pipe',
  });
  const err = [];
  transport.stderr?.on('data', (c) => err.push(c.toString()));
  const client = new Client({ name: 'korvo-bench', version: '1' });
  await client.connect(transport);
  return { client, transport, stderr: () => err.join('') };
}

const search = { name: 'search_context', arguments: { project_root_path: root, query: 'page allocator' } };
const dropIndex = () => rmSync(path.join(root, '.korvod', 'index.bin'), { force: true });
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { n: s.length, median: s[Math.floor(s.length / 2)], p99: s[Math.floor(s.length * 0.99)], max: s[s.length - 1] };
};
// Resolves once a progress message matches `re` with its first number >= at least.
function progressWatcher() {
  const waiters = [];
  let last = '';
  return {
    onprogress: (p) => {
      last = p.message ?? last;
      for (const w of [...waiters]) if (w.test(last)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(last); }
    },
    until: (test) => new Promise((resolve) => waiters.push({ test, resolve })),
    last: () => last,
  };
}
const uploadedAtLeast = (fraction) => (m) => {
  const x = m.match(/Uploading batch ([\d,]+) of ([\d,]+)/);
  if (!x) return false;
  const [i, n] = [Number(x[1].replaceAll(',', '')), Number(x[2].replaceAll(',', ''))];
  return i >= n * fraction;
};

const figures = {};
const backend = await startBackend();
try {
  // 1. Pings during a whole first index.
  dropIndex();
  {
    const { client } = await connect(backend.url);
    const started = performance.now();
    let done = false;
    const call = client.callTool(search, undefined, longCall).finally(() => { done = true; });
    const latencies = [];
    while (!done) {
      const t = performance.now();
      await client.ping();
      latencies.push(performance.now() - t);
      await sleep(100);
    }
    const result = await call;
    figures.first_index_s = (performance.now() - started) / 1000;
    figures.first_index_error = result.isError ?? false;
    figures.ping_ms = stats(latencies);
    await client.close();
  }

  // 2. Cancel in the middle of the upload, then the next call.
  dropIndex();
  {
    const { client } = await connect(backend.url);
    const watch = progressWatcher();
    const abort = new AbortController();
    const call = client.callTool(search, undefined, { ...longCall, signal: abort.signal, onprogress: watch.onprogress });
    await watch.until(uploadedAtLeast(0.3));
    const t = performance.now();
    abort.abort('bench');
    await call.catch(() => {});
    const next = await client.callTool({ name: 'search_context', arguments: {} });
    figures.cancel_to_next_answer_ms = performance.now() - t;
    figures.cancel_next_text = next.content[0].text;
    await client.close();
  }

  // 3. SIGTERM in the middle of the upload; the next run skips what was kept.
  dropIndex();
  {
    const { client, transport } = await connect(backend.url);
    const watch = progressWatcher();
    const call = client.callTool(search, undefined, { ...longCall, onprogress: watch.onprogress }).catch(() => {});
    const at = await watch.until(uploadedAtLeast(0.5));
    const pid = transport.pid;
    const t = performance.now();
    process.kill(pid, 'SIGTERM');
    for (;;) {
      try { process.kill(pid, 0); } catch { break; }
      await sleep(2);
    }
    figures.sigterm_to_exit_ms = performance.now() - t;
    figures.sigterm_during = at;
    await call;
    await client.close().catch(() => {});
  }
  {
    const { client, stderr } = await connect(backend.url);
    const started = performance.now();
    await client.callTool(search, undefined, longCall);
    figures.after_sigterm_run_s = (performance.now() - started) / 1000;
    const m = stderr().match(/Incremental indexing: (\d+) cached blobs, (\d+) new blobs/);
    if (m) {
      figures.after_sigterm_cached_blobs = Number(m[1]);
      figures.after_sigterm_new_blobs = Number(m[2]);
      figures.after_sigterm_skipped_fraction = Number(m[1]) / (Number(m[1]) + Number(m[2]));
    }
    await client.close();
  }
} finally {
  backend.child.kill('SIGTERM');
  rmSync(scratch, { recursive: true, force: true });
}
writeFileSync(outFile, JSON.stringify(figures, null, 2) + '\n');
console.log(JSON.stringify(figures, null, 2));
