// End-to-end tests of the built page in headless Chromium, served on 127.0.0.1 under the
// production content-security policy, with a mock of the native bridge.
//
// Environment:
//   TIDORA_UI_DIST      the built page (default: ui/dist)
//   TIDORA_BINARY_DIR   the CMake build folder; screenshots go to <it>/ui-screenshots
//   TIDORA_CHROMIUM     the browser (default: /usr/bin/chromium)
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, resolve, sep } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const distDir = resolve(process.env.TIDORA_UI_DIST || join(uiDir, 'dist'));
const binaryDir = process.env.TIDORA_BINARY_DIR ? resolve(process.env.TIDORA_BINARY_DIR) : null;
const shotsDir = binaryDir ? join(binaryDir, 'ui-screenshots') : join(uiDir, 'e2e-screenshots');
const chromiumPath = process.env.TIDORA_CHROMIUM || '/usr/bin/chromium';

export const PRODUCTION_CSP =
  "default-src 'self' ipc: ipc://localhost; connect-src ipc: ipc://localhost; " +
  "img-src 'self' asset: asset://localhost blob: data:; style-src 'self' 'unsafe-inline'; " +
  "script-src 'self'; object-src 'none'; base-uri 'self'; frame-src 'none'; frame-ancestors 'none'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

/** Serves one folder on 127.0.0.1 with the production policy on every reply. */
function serve(root) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    const file = resolve(root, '.' + (path === '/' ? '/index.html' : path));
    let body = null;
    if (file.startsWith(root + sep)) {
      try {
        if (statSync(file).isFile()) body = readFileSync(file);
      } catch {
        body = null;
      }
    }
    res.setHeader('Content-Security-Policy', PRODUCTION_CSP);
    res.setHeader('Cache-Control', 'no-store');
    // Chromium asks for an icon on its own; the desktop web view does not.
    if (path === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    if (body === null) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

const origin = (server) => `http://127.0.0.1:${server.address().port}/`;

// The mock bridge, installed before any page script runs (as the shell's user script is).
function installMockBridge(config) {
  const callbacks = new Map();
  const listeners = [];
  const calls = [];
  let nextId = 1;
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  for (const [key, value] of Object.entries(config.storage)) localStorage.setItem(key, value);
  window.__mock = {
    calls,
    emit(event, payload) {
      for (const l of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id: l.id, payload });
    },
    listenerCount: (event) => listeners.filter((l) => l.event === event).length,
  };
  window.__TIDORA_IPC__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (cmd === 'plugin:event|listen') {
        const id = nextId++;
        listeners.push({ event: args.event, handler: args.handler, id });
        return Promise.resolve(id);
      }
      if (cmd === 'plugin:event|unlisten') {
        const at = listeners.findIndex((l) => l.id === args.eventId);
        if (at >= 0) listeners.splice(at, 1);
        return Promise.resolve(null);
      }
      if (!Object.prototype.hasOwnProperty.call(config.answers, cmd)) {
        return Promise.reject(`command ${cmd} not found`);
      }
      const answer = config.answers[cmd];
      return 'reject' in answer ? Promise.reject(answer.reject) : Promise.resolve(answer.resolve);
    },
    register(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregister(id) {
      callbacks.delete(id);
    },
  };
}

const DEFAULT_ANSWERS = {
  get_build_flavor: { resolve: 'developer_id' },
  'plugin:app|version': { resolve: '1.0.1' },
  'plugin:window|start_dragging': { resolve: null },
};

let browser;
let pageServer;
let harnessServer;
let harnessDir;

before(async () => {
  mkdirSync(shotsDir, { recursive: true });
  harnessDir = mkdtempSync(join(binaryDir ?? tmpdir(), 'ui-harness-'));
  process.env.TIDORA_UI_HARNESS_OUT_DIR = harnessDir;
  await build({ configFile: join(uiDir, 'e2e', 'vite.harness.config.ts'), logLevel: 'warn' });
  pageServer = await serve(distDir);
  harnessServer = await serve(harnessDir);
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // Playwright starts the browser with a fresh profile folder of its own.
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

after(async () => {
  await browser?.close();
  pageServer?.close();
  harnessServer?.close();
  if (harnessDir) rmSync(harnessDir, { recursive: true, force: true });
});

/**
 * Opens the page with the mock bridge. Every page error, console error and policy violation
 * is collected; `done()` asserts there were none and closes the page.
 */
async function open({ server = pageServer, answers = {}, locale = 'zh-CN', storage = {}, colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ locale, colorScheme, viewport: { width: 900, height: 600 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  await page.addInitScript(installMockBridge, { answers: { ...DEFAULT_ANSWERS, ...answers }, storage });
  await page.goto(origin(server));
  await page.waitForSelector('.nav-item');
  // The frame subscribes to "tray:scan" only after the flavour is known.
  await page.waitForFunction(() => window.__mock.listenerCount('tray:scan') === 1);
  return {
    page,
    async done() {
      const violations = await page.evaluate(() => window.__violations);
      await context.close();
      assert.deepEqual([...problems, ...violations], []);
    },
  };
}

const sidebar = (page) => page.$$eval('.nav-item', (items) => items.map((i) => [i.dataset.page, i.textContent]));
const topBar = (page) => page.textContent('.topbar-title');
const calls = (page, cmd) => page.evaluate((c) => window.__mock.calls.filter((x) => x.cmd === c), cmd);

const SIDEBAR_ZH = [
  ['scan', '智能扫描'],
  ['process', '进程管理'],
  ['applications', '应用程序'],
  ['cache', '缓存清理'],
  ['uninstaller', '应用卸载'],
  ['history', '历史记录'],
  ['settings', '设置'],
];
const SIDEBAR_EN = [
  ['scan', 'Smart Scan'],
  ['process', 'Processes'],
  ['applications', 'Applications'],
  ['cache', 'Cache'],
  ['uninstaller', 'Uninstaller'],
  ['history', 'History'],
  ['settings', 'Settings'],
];

describe('build output', () => {
  test('is index.html, one script, one style sheet and at most the opener chunk', () => {
    const top = readdirSync(distDir).sort();
    assert.deepEqual(top, ['assets', 'index.html']);
    const assets = readdirSync(join(distDir, 'assets'));
    const html = readFileSync(join(distDir, 'index.html'), 'utf8');
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.equal(scripts.length, 1, 'one script element');
    assert.equal(scripts[0][2].trim(), '', 'no inline script');
    const entry = /src="\/assets\/([^"]+\.js)"/.exec(scripts[0][1])?.[1];
    assert.ok(entry && assets.includes(entry), 'the script is loaded from /assets/');
    assert.doesNotMatch(html, /\son[a-z]+=/i, 'no inline event handlers');
    assert.match(html, /<html lang="zh-CN">/);
    assert.match(html, /<title>Tidora<\/title>/);
    assert.match(html, /<div id="root"><\/div>/);
    const styles = assets.filter((f) => f.endsWith('.css'));
    assert.equal(styles.length, 1);
    assert.match(html, new RegExp(`href="/assets/${styles[0].replace(/[.]/g, '\\.')}"`));
    const others = assets.filter((f) => f !== entry && f !== styles[0]);
    // The opener is split off and loaded on first use; nothing else may be emitted.
    assert.ok(others.length <= 1, `unexpected files: ${others}`);
    for (const file of others) {
      const text = readFileSync(join(distDir, 'assets', file), 'utf8');
      assert.ok(file.endsWith('.js') && text.includes('plugin:opener|open_url') && text.length < 2048, file);
    }
    assert.ok(!readFileSync(join(distDir, 'assets', entry), 'utf8').includes('plugin:opener|open_url'));
  });
});

describe('frame', () => {
  test('the full build shows seven pages in Chinese, starting on Smart Scan', async () => {
    const { page, done } = await open();
    assert.deepEqual(await sidebar(page), SIDEBAR_ZH);
    assert.equal(await topBar(page), '智能扫描');
    assert.equal(await page.getAttribute('.nav-item.active', 'data-page'), 'scan');
    await page.waitForSelector('.app-version:text("v1.0.1")');
    assert.equal(await page.$$eval('[data-page-host]', (s) => s.length), 7, 'every page is created');
    assert.deepEqual(await page.$$eval('[data-page-host]:not([hidden])', (s) => s.map((x) => x.dataset.pageHost)), ['scan']);
    await page.screenshot({ path: join(shotsDir, 'frame-zh.png') });
    await done();
  });

  test('an English browser gets English texts', async () => {
    const { page, done } = await open({ locale: 'en-US' });
    assert.deepEqual(await sidebar(page), SIDEBAR_EN);
    assert.equal(await topBar(page), 'Smart Scan');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    await page.screenshot({ path: join(shotsDir, 'frame-en.png') });
    await done();
  });

  test('a stored choice that is not a language follows the browser', async () => {
    const { page, done } = await open({ locale: 'zh-CN', storage: { 'tidora.locale.v1': 'fr' } });
    assert.deepEqual(await sidebar(page), SIDEBAR_ZH);
    await done();
    const english = await open({ locale: 'zh-CN', storage: { 'tidora.locale.v1': 'en' } });
    assert.deepEqual(await sidebar(english.page), SIDEBAR_EN);
    await english.done();
  });

  for (const [why, answer, expected] of [
    ['"mas" hides Applications', { resolve: 'mas' }, SIDEBAR_ZH.filter(([id]) => id !== 'applications')],
    ['an unexpected flavour keeps every page', { resolve: 'enterprise' }, SIDEBAR_ZH],
    ['a failed flavour call keeps every page', { reject: { code: 'internal', message: 'x' } }, SIDEBAR_ZH],
  ]) {
    test(why, async () => {
      const { page, done } = await open({ answers: { get_build_flavor: answer } });
      assert.deepEqual(await sidebar(page), expected);
      assert.equal((await calls(page, 'get_build_flavor')).length, 1);
      await done();
    });
  }

  test('"tray:scan" brings Smart Scan back', async () => {
    const { page, done } = await open({ locale: 'en-US' });
    await page.click('.nav-item[data-page="history"]');
    assert.equal(await topBar(page), 'History');
    assert.deepEqual(await page.$$eval('[data-page-host]:not([hidden])', (s) => s.map((x) => x.dataset.pageHost)), ['history']);
    await page.evaluate(() => window.__mock.emit('tray:scan', null));
    await page.waitForSelector('.nav-item.active[data-page="scan"]');
    assert.equal(await topBar(page), 'Smart Scan');
    const listen = await calls(page, 'plugin:event|listen');
    assert.deepEqual(listen.map((c) => [c.args.event, c.args.target]), [['tray:scan', { kind: 'Any' }]]);
    await done();
  });

  test('the drag regions move the window, but not from controls or text', async () => {
    const { page, done } = await open();
    const drags = async () => (await calls(page, 'plugin:window|start_dragging')).length;
    const press = async (selector, { x, y, button = 'left' } = {}) => {
      const box = await page.locator(selector).first().boundingBox();
      await page.mouse.move(box.x + (x ?? box.width - 5), box.y + (y ?? box.height / 2));
      await page.mouse.down({ button });
      await page.mouse.up({ button });
    };
    await press('.topbar');
    assert.equal(await drags(), 1, 'empty top bar');
    await press('.topbar-title', { x: 5 });
    await press('.nav-item');
    await press('.topbar', { button: 'right' });
    await press('.brand-name', { x: 5 });
    assert.equal(await drags(), 1, 'title text, nav buttons, right button and the app name do not drag');
    await press('.gutter');
    await press('.sidebar', { x: 100, y: 480 });
    await press('.content', { x: 300, y: 300 });
    assert.equal(await drags(), 4, 'gutter, sidebar and content area');
    await done();
  });
});

describe('dialogs', () => {
  const GIB = 1024 ** 3;
  const reply = (estimated, expiresInMs = 600_000) => ({
    operation_id: 'a'.repeat(64),
    kind: 'cache',
    expires_at_ms: Date.now() + expiresInMs,
    item_count: 3,
    estimated_bytes: estimated,
    summary_key: 'opSummary.cache',
    summary_params: [
      ['count', '3'],
      ['size', '10.0 GB'],
    ],
  });
  const openHarness = (options) => open({ server: harnessServer, ...options });
  const dialogText = (page) => page.textContent('[role="dialog"]');

  test('a language switch relabels the sidebar, the top bar and an open dialog', async () => {
    const { page, done } = await openHarness({ locale: 'en-US' });
    await page.evaluate((r) => window.__harness.confirm(r), reply(2 * GIB));
    await page.waitForSelector('[role="dialog"]');
    assert.match(await dialogText(page), /Confirm this cleanup.*Ready to clean 3 cache items, reclaiming about 10\.0 GB/);
    await page.evaluate(() => window.__harness.setLocale('zh-CN'));
    await page.waitForSelector('.topbar-title:text("智能扫描")');
    assert.deepEqual(await sidebar(page), SIDEBAR_ZH);
    const text = await dialogText(page);
    assert.match(text, /确认本次清理/);
    assert.match(text, /准备清理 3 个缓存项，预计释放约 10\.0 GB/);
    assert.match(text, /涉及 3 个目标/);
    assert.equal(await page.textContent('[role="dialog"] .btn:not(.btn-danger)'), '取消');
    assert.equal(await page.evaluate(() => localStorage.getItem('tidora.locale.v1')), 'zh-CN');
    await done();
  });

  test('exactly 10 GiB carries no irreversibility block; one byte more does, with the warning', async () => {
    const { page, done } = await openHarness({ locale: 'en-US' });
    await page.evaluate((r) => window.__harness.confirm(r), reply(10 * GIB));
    await page.waitForSelector('[role="dialog"]');
    assert.equal(await page.$('.confirm-irreversible'), null);
    assert.match(await dialogText(page), /Estimated reclaim: 10\.00 GB/);
    await page.evaluate((r) => window.__harness.confirm(r), reply(10 * GIB + 1, -5_000));
    await page.waitForSelector('.confirm-irreversible');
    const text = await dialogText(page);
    assert.match(text, /This action cannot be undone: nothing goes to the Trash/);
    assert.match(text, /This reclaims more than 10 GB/);
    assert.match(text, /Valid for 0 more minutes/, 'an expired operation shows 0 minutes');
    await page.screenshot({ path: join(shotsDir, 'confirm-large-en.png') });
    await page.evaluate(() => window.__harness.setLocale('zh-CN'));
    await page.waitForSelector('.confirm-large:text("本次将释放超过 10 GB")');
    await page.screenshot({ path: join(shotsDir, 'confirm-large-zh.png') });
    await page.click('[role="dialog"] .confirm-summary');
    assert.ok(await page.$('[role="dialog"]'), 'a click inside keeps the dialog');
    await page.mouse.click(10, 10);
    await page.waitForSelector('[role="dialog"]', { state: 'detached' });
    assert.deepEqual(await page.evaluate(() => window.__harness.outcome), ['cancelled']);
    await done();
  });

  test('the protected-process dialog lists each process with its reason, as text', async () => {
    const { page, done } = await openHarness({ locale: 'en-US', colorScheme: 'dark' });
    const rows = [
      { name: 'Google Chrome Helper (Renderer)', pid: 4242, protected_reason_key: 'process.protect.multiProcessComponent', protected_reason_params: [] },
      { name: 'node', pid: 1337, protected_reason_key: 'process.protect.youngProcess', protected_reason_params: [] },
      { name: '<img src=x onerror=alert(1)>{count}', pid: 7, protected_reason_key: null },
    ];
    await page.evaluate((r) => window.__harness.protect(r), rows);
    await page.waitForSelector('.protected-dialog');
    const listed = await page.$$eval('.protected-row', (items) =>
      items.map((i) => [...i.children].map((c) => c.textContent)),
    );
    assert.deepEqual(listed, [
      ['Google Chrome Helper (Renderer)', '4242', 'Part of a known multi-process app — that is how those apps are built'],
      ['node', '1337', 'Started less than 10 minutes ago — you may be using it right now'],
      ['<img src=x onerror=alert(1)>{count}', '7'],
    ]);
    assert.equal(await page.$('.protected-dialog img'), null, 'names are never parsed as markup');
    await page.screenshot({ path: join(shotsDir, 'protected-dark-en.png') });
    await page.click('.protected-dialog .btn-danger');
    await page.waitForSelector('[role="dialog"]', { state: 'detached' });
    assert.deepEqual(await page.evaluate(() => window.__harness.outcome), ['confirmed']);
    await done();
  });
});
