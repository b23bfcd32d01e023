// The review page in a real browser: korvod (with --webbrowser-enhance-prompt)
// enhances through korvo-backend, serves the page, and waits for what the
// user does in headless Chromium. Binaries come from $KORVOD and
// $KORVO_BACKEND (scripts/node-tests.sh sets them). Screenshots of the loaded
// page go to tests/artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.resolve(here, '..', 'artifacts');
const CHROMIUM = '/usr/bin/chromium';
const TOKEN = 'review-test-token';

// A child process whose standard error is kept as lines that tests can wait for.
class Proc {
  constructor(command, args, options) {
    this.lines = [];
    this.waiters = new Set();
    this.child = spawn(command, args, { ...options, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    let pending = '';
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      pending += chunk;
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        this.lines.push(line);
        for (const waiter of this.waiters) waiter(line);
      }
    });
  }

  // The first match of `pattern` in a line at index `from` or later.
  waitForLine(pattern, { from = 0, timeoutMs = 30000 } = {}) {
    for (const line of this.lines.slice(from)) {
      const m = line.match(pattern);
      if (m) return Promise.resolve(m);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters.delete(waiter);
        reject(new Error(`no line matching ${pattern} within ${timeoutMs} ms; stderr:\n${this.lines.join('\n')}`));
      }, timeoutMs);
      const waiter = (line) => {
        const m = line.match(pattern);
        if (!m) return;
        clearTimeout(timer);
        this.waiters.delete(waiter);
        resolve(m);
      };
      this.waiters.add(waiter);
    });
  }
}

// JSON-RPC over korvod's standard streams, one message per line.
class McpClient {
  constructor(proc) {
    this.proc = proc;
    this.nextId = 1;
    this.pending = new Map();
    let buffered = '';
    proc.child.stdout.setEncoding('utf8');
    proc.child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let end;
      while ((end = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, end).trim();
        buffered = buffered.slice(end + 1);
        if (!line) continue;
        const message = JSON.parse(line);
        const waiter = this.pending.get(message.id);
        if (waiter) {
          this.pending.delete(message.id);
          waiter(message);
        }
      }
    });
  }

  request(method, params) {
    const id = this.nextId++;
    const reply = new Promise((resolve) => this.pending.set(id, resolve));
    this.proc.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    return reply;
  }

  notify(method, params) {
    this.proc.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method, params }) + '\n');
  }

  async callTool(name, args) {
    const reply = await this.request('tools/call', { name, arguments: args });
    assert.ok(reply.result, `tools/call failed: ${JSON.stringify(reply)}`);
    return reply.result.content[0].text;
  }
}

let workDir;
let backend;
let korvod;
let mcp;
let browser;

before(async () => {
  for (const [name, file] of [['KORVOD', process.env.KORVOD], ['KORVO_BACKEND', process.env.KORVO_BACKEND]]) {
    assert.ok(file && existsSync(file), `${name} must name a built binary (run through scripts/node-tests.sh)`);
  }
  assert.ok(existsSync(CHROMIUM), `${CHROMIUM} is missing: install it with scripts/install-deps.sh --browser`);
  mkdirSync(artifacts, { recursive: true });
  workDir = mkdtempSync(path.join(tmpdir(), 'korvo-review-page-'));

  // A stand-in URL opener first on korvod's PATH: no desktop browser starts,
  // and the test finds the review URL in korvod's log instead.
  const bin = path.join(workDir, 'bin');
  mkdirSync(bin);
  writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n');
  chmodSync(path.join(bin, 'xdg-open'), 0o755);

  backend = new Proc(process.env.KORVO_BACKEND, ['--listen', '127.0.0.1:0', '--data-dir', path.join(workDir, 'data')], {
    env: { ...process.env, KORVO_BACKEND_TOKEN: TOKEN },
  });
  const [, backendUrl] = await backend.waitForLine(/listening on (http:\/\/127\.0\.0\.1:\d+)/);

  const env = { ...process.env, SPDLOG_LEVEL: 'info', NO_COLOR: '1', PATH: `${bin}:${process.env.PATH}` };
  delete env.KORVO_ENHANCER_ENDPOINT;
  korvod = new Proc(process.env.KORVOD, ['--base-url', backendUrl, '--token', TOKEN, '--webbrowser-enhance-prompt'], {
    env,
    cwd: workDir,
  });
  mcp = new McpClient(korvod);
  const init = await mcp.request('initialize', {
    protocolVersion: '2024-11-05',
    capabilities: {},
    clientInfo: { name: 'review-page-test', version: '1' },
  });
  assert.ok(init.result, JSON.stringify(init));
  mcp.notify('notifications/initialized', {});

  // Playwright gives each launch a fresh temporary profile directory.
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (korvod) {
    // End of input ends the server, with the review server still listening.
    korvod.child.stdin.end();
    const timer = setTimeout(() => korvod.child.kill('SIGKILL'), 5000);
    const exit = await korvod.exited;
    clearTimeout(timer);
    assert.deepEqual(exit, { code: 0, signal: null }, 'korvod exits at once and cleanly');
  }
  if (backend) {
    backend.child.kill('SIGTERM');
    await backend.exited;
  }
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

// Starts an enhance_prompt call and waits for its review URL.
async function startReview(prompt, conversation = '') {
  const from = korvod.lines.length;
  const result = mcp.callTool('enhance_prompt', { prompt, conversation_history: conversation });
  result.catch(() => {});  // awaited by the test; keep an early failure from going unhandled
  const m = await korvod.waitForLine(
    /Please open in browser: (http:\/\/localhost:(\d+)\/enhance\?session=([0-9a-f-]{36}))$/, { from });
  return { url: m[1], port: Number(m[2]), session: m[3], result };
}

async function sessionState(review) {
  const answer = await fetch(`http://127.0.0.1:${review.port}/api/session?session=${review.session}`);
  return { status: answer.status, body: await answer.json() };
}

// A fresh context and page; `dialogs` records confirmations, answered from `answers` (true accepts).
async function openPage(url, { width = 1280, height = 900, fixedTime } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  if (fixedTime !== undefined) await context.clock.setFixedTime(fixedTime);
  const page = await context.newPage();
  const state = { dialogs: [], answers: [], posts: [] };
  page.on('dialog', async (dialog) => {
    state.dialogs.push(dialog.message());
    if (state.answers.shift()) await dialog.accept();
    else await dialog.dismiss();
  });
  page.on('request', (request) => {
    if (request.method() === 'POST') state.posts.push(new URL(request.url()).pathname);
  });
  await page.goto(url);
  return { context, page, state };
}

async function waitForStatus(page, text) {
  await page.waitForFunction((t) => document.getElementById('status').textContent === t, text, { timeout: 20000 });
  return page.$eval('#status', (el) => el.className);
}

async function waitLoaded(page) {
  await page.waitForFunction(() => document.getElementById('mainContent').style.display === 'block', null, { timeout: 20000 });
}

test('a loaded session: texts, prompt as plain text, layouts, and Send Enhanced returns the edit', async () => {
  const prompt = 'Tidy <b>the</b> parser <img src=x onerror="window.__injected=1">';
  const review = await startReview(prompt, 'User: the parser is slow\nAssistant: which part?');
  const { body: before } = await sessionState(review);
  assert.equal(before.status, 'pending');
  assert.equal(before.timeoutMs, 480000);

  const { context, page } = await openPage(review.url);
  await waitLoaded(page);
  assert.equal(await page.title(), 'Prompt Enhancer - Korvo Tool');
  assert.equal(await page.$eval('html', (el) => el.lang), 'zh-CN');
  const editorText = await page.inputValue('#promptText');
  assert.equal(editorText, before.enhancedPrompt);
  assert.ok(editorText.length > 0);
  assert.equal(await page.textContent('#charCount'), `${editorText.length} chars`);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'promptText');
  assert.equal(await page.$eval('#loading', (el) => getComputedStyle(el).display), 'none');
  assert.equal(await page.$eval('#status', (el) => getComputedStyle(el).display), 'none');
  const countdown = await page.$eval('#countdown', (el) => ({ text: el.textContent, cls: el.className }));
  assert.match(countdown.text, /^Remaining: [78]:\d\d$/);
  assert.equal(countdown.cls, 'countdown');
  // Markup in the prompt stays text.
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await page.$$eval('img', (els) => els.length), 0);
  const buttons = await page.$$eval('.buttons button', (els) => els.map((b) => b.textContent.trim()));
  assert.deepEqual(buttons, ['End Chat', 'Re-enhance', 'Use Original', 'Send Enhanced']);
  assert.equal((await page.textContent('.keyboard-hint')).trim(), 'Shortcuts: Ctrl + Enter Send | Esc End Chat');

  await page.screenshot({ path: path.join(artifacts, 'review-page-1280.png'), fullPage: true });
  const wide = await page.$$eval('.buttons button', (els) => els.map((b) => b.getBoundingClientRect().top));
  assert.ok(wide.every((top) => top === wide[0]), 'buttons share one row on a wide screen');

  await page.setViewportSize({ width: 375, height: 812 });
  await page.screenshot({ path: path.join(artifacts, 'review-page-375.png'), fullPage: true });
  const narrow = await page.$$eval('.buttons button', (els) =>
    els.map((b) => ({ text: b.textContent.trim(), top: b.getBoundingClientRect().top, width: b.getBoundingClientRect().width })));
  const sorted = [...narrow].sort((a, b) => a.top - b.top).map((b) => b.text);
  assert.deepEqual(sorted, ['Send Enhanced', 'Use Original', 'Re-enhance', 'End Chat']);
  const content = await page.$eval('.content', (el) => el.clientWidth - 40);
  for (const b of narrow) assert.ok(Math.abs(b.width - content) <= 1, `${b.text} spans the width`);
  await page.setViewportSize({ width: 1280, height: 900 });

  await page.fill('#promptText', '  Make the parser twice as fast.  ');
  assert.equal(await page.textContent('#charCount'), '34 chars');
  await page.click('#sendBtn');
  assert.equal(await waitForStatus(page, 'Sent successfully! Window will close in 2 seconds...'), 'status success');
  assert.equal(await page.$eval('#sendBtn', (b) => b.disabled), true);
  assert.equal(await review.result, 'Make the parser twice as fast.');
  await context.close();
});

test('the countdown warns at 3 minutes left, turns to danger at 1, and times out', async () => {
  const review = await startReview('Add a retry to the uploader');
  const { body } = await sessionState(review);
  const cases = [
    { after: 5 * 60000, text: 'Remaining: 3:00', cls: 'countdown warning' },
    { after: 7 * 60000, text: 'Remaining: 1:00', cls: 'countdown danger' },
    { after: 7 * 60000 + 1, text: 'Remaining: 0:59', cls: 'countdown danger' },
    { after: 8 * 60000, text: 'Timed out', cls: 'countdown danger' },
    { after: 0, text: 'Remaining: 8:00', cls: 'countdown' },
  ];
  for (const c of cases) {
    const { context, page } = await openPage(review.url, { fixedTime: body.createdAt + c.after });
    await waitLoaded(page);
    await page.waitForFunction(() => document.getElementById('countdown').textContent !== 'Loading...');
    const got = await page.$eval('#countdown', (el) => ({ text: el.textContent, cls: el.className }));
    assert.deepEqual(got, { text: c.text, cls: c.cls }, `createdAt + ${c.after} ms`);
    if (c.after === 5 * 60000) await page.screenshot({ path: path.join(artifacts, 'review-page-warning.png') });
    if (c.cls.includes('danger')) {
      assert.notEqual(await page.$eval('#countdown', (el) => getComputedStyle(el).animationName), 'none');
    }
    await context.close();
  }

  // Finish the review: End Chat from the keyboard, while typing in the editor.
  const { context, page, state } = await openPage(review.url);
  await waitLoaded(page);
  await page.type('#promptText', ' more');
  state.answers.push(false);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => true);
  assert.deepEqual(state.dialogs, ['Are you sure you want to end this conversation?']);
  assert.deepEqual(state.posts, []);
  assert.equal((await sessionState(review)).body.status, 'pending');

  state.answers.push(true);
  await page.keyboard.press('Escape');
  assert.equal(await waitForStatus(page, 'Conversation ended'), 'status success');
  assert.equal(await review.result, '__END_CONVERSATION__');
  await context.close();
});

test('Re-enhance replaces the text, then Ctrl+Enter sends it', async () => {
  const review = await startReview('Speed up indexing');
  const { context, page, state } = await openPage(review.url);
  await waitLoaded(page);
  const first = await page.inputValue('#promptText');

  const draft = 'Cache the parsed gitignore rules between runs';
  await page.fill('#promptText', `   ${draft}   `);
  await page.click('#reEnhanceBtn');
  assert.equal(await waitForStatus(page, 'Enhancement successful! You can continue editing or send.'), 'status success');
  const second = await page.inputValue('#promptText');
  assert.notEqual(second, `   ${draft}   `);
  assert.notEqual(second, first);
  assert.ok(second.includes(draft), 'the rewrite is of the edited text');
  assert.equal(await page.textContent('#charCount'), `${second.length} chars`);
  assert.equal((await sessionState(review)).body.enhancedPrompt, second);
  const buttons = await page.$$eval('#sendBtn, #reEnhanceBtn', (els) => els.map((b) => ({ disabled: b.disabled, text: b.textContent.trim() })));
  assert.deepEqual(buttons, [{ disabled: false, text: 'Re-enhance' }, { disabled: false, text: 'Send Enhanced' }]);
  assert.deepEqual(state.posts, ['/api/re-enhance']);

  await page.click('h1');  // the shortcut works wherever the focus is
  await page.keyboard.press('Control+Enter');
  assert.equal(await waitForStatus(page, 'Sent successfully! Window will close in 2 seconds...'), 'status success');
  assert.equal(await review.result, second.trim());
  await context.close();
});

test('Use Original asks first, then returns the original prompt', async () => {
  const original = 'Explain the upload retry rules';
  const review = await startReview(original);
  const { context, page, state } = await openPage(review.url);
  await waitLoaded(page);

  state.answers.push(false);
  await page.click('text=Use Original');
  assert.deepEqual(state.dialogs, ['Are you sure you want to use the original prompt?']);
  assert.deepEqual(state.posts, []);

  state.answers.push(false);
  await page.click('text=End Chat');
  assert.equal(state.dialogs[1], 'Are you sure you want to end this conversation?');
  assert.deepEqual(state.posts, []);
  assert.equal((await sessionState(review)).body.status, 'pending');

  state.answers.push(true);
  await page.click('text=Use Original');
  assert.equal(await waitForStatus(page, 'Will use original prompt...'), 'status success');
  assert.equal(await review.result, original);
  await context.close();
});

test('blank text is refused and a failed send restores the button', async () => {
  const original = 'Rename the config loader';
  const review = await startReview(original);
  const { context, page, state } = await openPage(review.url);
  await waitLoaded(page);

  await page.fill('#promptText', '  \n\t ');
  await page.click('#sendBtn');
  assert.equal(await waitForStatus(page, 'Please enter content before sending'), 'status error');
  await page.click('#reEnhanceBtn');
  assert.equal(await waitForStatus(page, 'Please enter content before enhancing'), 'status error');
  assert.deepEqual(state.posts, []);

  // The review ends elsewhere; the page's send then fails.
  const done = await fetch(`http://127.0.0.1:${review.port}/api/submit`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ sessionId: review.session, content: '', action: 'use_original' }),
  });
  assert.equal(done.status, 200);
  assert.equal(await review.result, original);

  await page.fill('#promptText', 'too late');
  await page.click('#sendBtn');
  assert.equal(await waitForStatus(page, 'Send failed: Session not found'), 'status error');
  await page.screenshot({ path: path.join(artifacts, 'review-page-send-failed.png'), fullPage: true });
  const buttons = await page.$$eval('#sendBtn, #reEnhanceBtn', (els) => els.map((b) => ({ disabled: b.disabled, text: b.textContent.trim() })));
  assert.deepEqual(buttons, [{ disabled: false, text: 'Re-enhance' }, { disabled: false, text: 'Send' }]);
  assert.equal(await page.$eval('#sendBtn svg', (el) => el !== null), true);
  await context.close();
});

test('a page without a session or with an unknown one says so', async () => {
  const review = await startReview('Anything');
  const base = new URL(review.url).origin;
  const cases = [
    { url: `${base}/enhance`, status: 'Error: No session ID provided' },
    { url: `${base}/enhance?session=00000000-0000-4000-8000-000000000000`, status: 'Load failed: Session not found' },
  ];
  for (const c of cases) {
    const { context, page } = await openPage(c.url);
    await waitLoaded(page);
    assert.equal(await waitForStatus(page, c.status), 'status error');
    assert.equal(await page.inputValue('#promptText'), '');
    assert.equal(await page.$eval('#loading', (el) => getComputedStyle(el).display), 'none');
    await context.close();
  }
  // End the waiting call.
  const { context, page, state } = await openPage(review.url);
  await waitLoaded(page);
  state.answers.push(true);
  await page.click('text=End Chat');
  assert.equal(await review.result, '__END_CONVERSATION__');
  await context.close();
});
