// The one harness of the page's end-to-end tests: the built page (and the dialog harness page)
// served on 127.0.0.1 under the production content-security policy, headless Chromium, and a
// mock of the native bridge installed before any page script runs, as the shell's user script is.
//
// The mock answers every call the pages make at start-up with a benign default (an empty list,
// no Docker, nothing granted, …). A test changes what a command answers with:
//   answers: { cmd: answer }        in open(): the answer to every call of cmd
//   queues:  { cmd: [answer, …] }   in open(): one-shot answers, used first, in order
//   mock.answer(cmd, answer) / mock.queue(cmd, ...answers)   the same while the page runs
// An answer is { resolve: value } or { reject: error }; with hold: 'label' the reply waits until
// mock.release('label'), so a test can decide the order in which replies arrive. The event
// subscription of an event E is the command "plugin:event|listen:E" for this purpose (a hold
// delays it, a reject fails it). "plugin:updater|download_and_install" also takes events: […]
// (the DownloadEvent values), delivered to the page's callback before the reply;
// mock.updaterEvent(event) sends one more.
// A command without an answer is rejected with "mock: no answer for <cmd>". A reload starts the
// mock afresh (calls, answers and queues as open() gave them) but keeps local storage.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
import { chromium } from 'playwright-core';
import { build } from 'vite';

export const uiDir = fileURLToPath(new URL('..', import.meta.url));
export const distDir = resolve(process.env.TIDORA_UI_DIST || join(uiDir, 'dist'));
const binaryDir = process.env.TIDORA_BINARY_DIR ? resolve(process.env.TIDORA_BINARY_DIR) : null;
export const shotsDir = binaryDir ? join(binaryDir, 'ui-screenshots') : join(uiDir, 'e2e-screenshots');
const chromiumPath = process.env.TIDORA_CHROMIUM || '/usr/bin/chromium';

export const PRODUCTION_CSP =
  "default-src 'self' ipc: ipc://localhost; connect-src ipc: ipc://localhost; " +
  "img-src 'self' asset: asset://localhost blob: data:; style-src 'self' 'unsafe-inline'; " +
  "script-src 'self'; object-src 'none'; base-uri 'self'; frame-src 'none'; frame-ancestors 'none'";

/** The window's size at start, and the smallest the user can make it. */
export const WINDOW = { width: 900, height: 600 };
export const MIN_WINDOW = { width: 800, height: 540 };

// Replies ---------------------------------------------------------------------------------------

export const SNAPSHOT_ID = 'f'.repeat(64);

/** A snapshot envelope as the scans answer, valid for ten minutes from now. */
export function envelope(value, snapshotId = SNAPSHOT_ID) {
  return { snapshot_id: snapshotId, expires_at_ms: Date.now() + 600_000, value };
}

export const HEALTH = {
  cpu_percent: 16.7,
  memory_used_mb: 609,
  memory_total_mb: 24064,
  memory_percent: 2.5,
  disk_used_gb: 176.2,
  disk_total_gb: 252.4,
  disk_percent: 69.8,
};

export const FOLDER_TARGETS = [
  ['user_caches', 'Library/Caches', 'access.target.userCaches'],
  ['user_logs', 'Library/Logs', 'access.target.userLogs'],
  ['xcode', 'Library/Developer', 'access.target.xcode'],
  ['npm', '.npm', 'access.target.npm'],
  ['cargo', '.cargo', 'access.target.cargo'],
  ['trash', '.Trash', 'access.target.trash'],
].map(([key, relativePath, reasonKey]) => ({ key, relativePath, reasonKey, granted: false, grantedPath: null }));

/** What every call a page makes at start-up (or when shown) answers unless a test says otherwise. */
export function defaultAnswers() {
  const scannedAt = Date.now();
  return {
    get_build_flavor: { resolve: 'developer_id' },
    'plugin:app|version': { resolve: '1.0.1' },
    'plugin:window|start_dragging': { resolve: null },
    scan_all: { resolve: envelope({ health: HEALTH, processes: [], scanned_at_ms: scannedAt }) },
    list_all_processes: { resolve: envelope([]) },
    list_applications: { resolve: envelope([]) },
    scan_cache: { resolve: envelope({ items: [], total_bytes: 0, scanned_at_ms: scannedAt }) },
    docker_inventory: {
      resolve: envelope({
        daemon_running: false,
        images: [],
        containers: [],
        volumes: [],
        builder: { total_bytes: 0, reclaimable_bytes: 0 },
        reclaimable_bytes: 0,
      }),
    },
    list_folder_access: { resolve: FOLDER_TARGETS },
    scan_installed_apps: { resolve: envelope([]) },
    get_history: { resolve: [] },
    get_whitelist: { resolve: [] },
    get_fda_status: { resolve: { userCache: true, systemDirs: true, homeRedirected: false, flavor: 'developer_id' } },
    'plugin:autostart|is_enabled': { resolve: false },
    'plugin:notification|is_permission_granted': { resolve: false },
  };
}

// Serving ---------------------------------------------------------------------------------------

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

// The mock bridge ---------------------------------------------------------------------------------

// Runs inside the page, before any of its scripts.
function installMockBridge(config) {
  const callbacks = new Map();
  const listeners = [];
  const calls = [];
  const sticky = config.answers;
  const queues = config.queues;
  let held = [];
  let updaterCallback = null;
  let nextId = 1;
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  // Seeded once per tab: a reload keeps what the page stored since.
  if (sessionStorage.getItem('__mock.seeded') === null) {
    sessionStorage.setItem('__mock.seeded', '1');
    for (const [key, value] of Object.entries(config.storage)) localStorage.setItem(key, value);
  }

  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const take = (key) => {
    const queue = queues[key];
    if (queue && queue.length > 0) return queue.shift();
    return Object.prototype.hasOwnProperty.call(sticky, key) ? sticky[key] : null;
  };
  // The reply an answer describes; `value` replaces what it resolves with.
  const reply = (answer, value) =>
    new Promise((resolve, reject) => {
      const settle = () =>
        'reject' in answer ? reject(copy(answer.reject)) : resolve(value ? value() : copy(answer.resolve));
      if (answer.hold !== undefined) held.push({ label: answer.hold, settle });
      else settle();
    });

  window.__mock = {
    calls,
    answer(cmd, answer) {
      sticky[cmd] = answer;
    },
    queue(cmd, ...answers) {
      (queues[cmd] ??= []).push(...answers);
    },
    /** Lets the held replies with this label arrive, in the order they were asked; returns how many. */
    release(label) {
      const now = held.filter((h) => h.label === label);
      held = held.filter((h) => h.label !== label);
      for (const h of now) h.settle();
      return now.length;
    },
    heldCount: (label) => held.filter((h) => h.label === label).length,
    emit(event, payload) {
      for (const l of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id: l.id, payload });
    },
    listenerCount: (event) => listeners.filter((l) => l.event === event).length,
    updaterEvent(event) {
      if (updaterCallback !== null) callbacks.get(updaterCallback)?.(event);
    },
  };

  window.__TIDORA_IPC__ = {
    invoke(cmd, args) {
      args = args ?? {};
      calls.push({ cmd, args: copy(args) });
      if (cmd === 'plugin:event|listen') {
        const answer = take(`${cmd}:${args.event}`) ?? { resolve: null };
        return reply(answer, () => {
          const id = nextId++;
          listeners.push({ event: args.event, handler: args.handler, id });
          return id;
        });
      }
      if (cmd === 'plugin:event|unlisten') {
        const at = listeners.findIndex((l) => l.id === args.eventId);
        if (at >= 0) listeners.splice(at, 1);
        return Promise.resolve(null);
      }
      const answer = take(cmd);
      if (answer === null) return Promise.reject(`mock: no answer for ${cmd}`);
      if (cmd === 'plugin:updater|download_and_install') {
        updaterCallback = args.onEvent;
        const events = answer.events ?? [];
        queueMicrotask(() => events.forEach((event) => window.__mock.updaterEvent(event)));
      }
      return reply(answer);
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

/** The test's handle on the mock bridge of one page. */
class Mock {
  constructor(page) {
    this.page = page;
  }

  /** The arguments of every call of cmd so far, in order. */
  calls(cmd) {
    return this.page.evaluate((c) => window.__mock.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  }

  /** Every command called so far, in order (event subscriptions as "plugin:event|listen:<event>"). */
  commands() {
    return this.page.evaluate(() =>
      window.__mock.calls.map((x) => (x.cmd.startsWith('plugin:event|') ? `${x.cmd}:${x.args.event}` : x.cmd)),
    );
  }

  async waitForCalls(cmd, count = 1) {
    await this.page.waitForFunction(([c, n]) => window.__mock.calls.filter((x) => x.cmd === c).length >= n, [cmd, count]);
  }

  answer(cmd, answer) {
    return this.page.evaluate(([c, a]) => window.__mock.answer(c, a), [cmd, answer]);
  }

  queue(cmd, ...answers) {
    return this.page.evaluate(([c, a]) => window.__mock.queue(c, ...a), [cmd, answers]);
  }

  async waitForHeld(label, count = 1) {
    await this.page.waitForFunction(([l, n]) => window.__mock.heldCount(l) >= n, [label, count]);
  }

  release(label) {
    return this.page.evaluate((l) => window.__mock.release(l), label);
  }

  emit(event, payload = null) {
    return this.page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]);
  }

  listenerCount(event) {
    return this.page.evaluate((e) => window.__mock.listenerCount(e), event);
  }

  updaterEvent(event) {
    return this.page.evaluate((e) => window.__mock.updaterEvent(e), event);
  }
}

// Browser and pages -----------------------------------------------------------------------------------

let browser;
let pageServer;
let harnessServer;
let harnessDir;
let browserHome;

export async function setUp() {
  mkdirSync(shotsDir, { recursive: true });
  harnessDir = mkdtempSync(join(binaryDir ?? tmpdir(), 'ui-harness-'));
  process.env.TIDORA_UI_HARNESS_OUT_DIR = harnessDir;
  await build({ configFile: join(uiDir, 'e2e', 'vite.harness.config.ts'), logLevel: 'warn' });
  pageServer = await serve(distDir);
  harnessServer = await serve(harnessDir);
  // The browser writes below its home however it is started (crash reports, the sound server's
  // cookie, shader and settings caches): it gets a home of its own, removed at the end.
  browserHome = mkdtempSync(join(tmpdir(), 'ui-browser-home-'));
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    env: {
      ...process.env,
      HOME: browserHome,
      XDG_CONFIG_HOME: join(browserHome, '.config'),
      XDG_CACHE_HOME: join(browserHome, '.cache'),
      XDG_DATA_HOME: join(browserHome, '.local', 'share'),
      XDG_STATE_HOME: join(browserHome, '.local', 'state'),
    },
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
}

export async function tearDown() {
  await browser?.close();
  pageServer?.close();
  harnessServer?.close();
  if (harnessDir) rmSync(harnessDir, { recursive: true, force: true });
  if (browserHome) rmSync(browserHome, { recursive: true, force: true });
}

/**
 * Opens the page with the mock bridge and waits until the frame is set up (its flavour known, its
 * own "tray:scan" subscription made); pass ready: false when a test holds either. Every page
 * error, console error and policy violation is collected; `done()` asserts there were none (bar
 * the console lines matching `allowConsole`) and closes the page.
 */
export async function open({
  harness = false,
  answers = {},
  queues = {},
  locale = 'zh-CN',
  storage = {},
  colorScheme = 'light',
  viewport = WINDOW,
  ready = true,
} = {}) {
  const context = await browser.newContext({ locale, colorScheme, viewport });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  await page.addInitScript(installMockBridge, { answers: { ...defaultAnswers(), ...answers }, queues, storage });
  await page.goto(origin(harness ? harnessServer : pageServer));
  await page.waitForSelector('.nav-item');
  if (ready) await page.waitForSelector('.app[data-frame-ready]');
  return {
    page,
    mock: new Mock(page),
    async done({ allowConsole = [] } = {}) {
      const violations = await page.evaluate(() => window.__violations);
      await context.close();
      const unexpected = problems.filter((p) => !allowConsole.some((pattern) => pattern.test(p)));
      assert.deepEqual([...unexpected, ...violations], []);
    },
  };
}

// Reading the frame ------------------------------------------------------------------------------------

export const SIDEBAR_ZH = [
  ['scan', '智能扫描'],
  ['process', '进程管理'],
  ['applications', '应用程序'],
  ['cache', '缓存清理'],
  ['uninstaller', '应用卸载'],
  ['history', '历史记录'],
  ['settings', '设置'],
];
export const SIDEBAR_EN = [
  ['scan', 'Smart Scan'],
  ['process', 'Processes'],
  ['applications', 'Applications'],
  ['cache', 'Cache'],
  ['uninstaller', 'Uninstaller'],
  ['history', 'History'],
  ['settings', 'Settings'],
];

export const sidebar = (page) => page.$$eval('.nav-item', (items) => items.map((i) => [i.dataset.page, i.textContent]));
export const topBar = (page) => page.textContent('.topbar-title');
export const shownPages = (page) =>
  page.$$eval('[data-page-host]:not([hidden])', (hosts) => hosts.map((h) => h.dataset.pageHost));

/** Shows a page through the sidebar and waits until its host is the one shown. */
export async function showPage(page, id) {
  await page.click(`.nav-item[data-page="${id}"]`);
  await page.waitForSelector(`[data-page-host="${id}"]:not([hidden])`);
}

/** Writes a screenshot into the build folder's ui-screenshots. */
export const shot = (page, name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });

/**
 * Elements of the shown page that reach past the content area's right edge, and whether the
 * window itself scrolls sideways; both empty/false on a page that fits.
 */
export async function horizontalOverflow(page) {
  return page.evaluate(() => {
    const content = document.querySelector('.content');
    const edge = content.getBoundingClientRect().right;
    const host = document.querySelector('[data-page-host]:not([hidden])');
    const past = [...host.querySelectorAll('*')]
      .filter((el) => el.getClientRects().length > 0 && el.getBoundingClientRect().right > edge + 0.5)
      .map((el) => el.className || el.tagName);
    return {
      window: document.documentElement.scrollWidth > window.innerWidth,
      content: content.scrollWidth > content.clientWidth,
      elements: past,
    };
  });
}

/** Fails unless the shown page fits the content area's width (`what` names the place). */
export async function assertFits(page, what) {
  assert.deepEqual(await horizontalOverflow(page), { window: false, content: false, elements: [] }, what);
}

// Waiting for what an input does ---------------------------------------------------------------

/**
 * Waits until `read()` gives a value deep-equal to `expected`, then asserts it. What an input
 * changes reaches the page a moment later (a render, a reply, an effect after the next frame),
 * later still on a busy machine, so a check after an input never reads at once. Past the bound
 * it fails with the last value read.
 */
export async function eventually(read, expected, message, { timeout = 15_000 } = {}) {
  const until = Date.now() + timeout;
  let value = await read();
  while (!isDeepStrictEqual(value, expected) && Date.now() < until) {
    await new Promise((done) => setTimeout(done, 50));
    value = await read();
  }
  assert.deepEqual(value, expected, message);
}

/**
 * Lets the page finish with the inputs given so far: the renders they caused and the work put
 * off to after the next frames. For a check that an input changed nothing, where there is no
 * new state to wait for.
 */
export async function settled(page) {
  for (let frame = 0; frame < 2; frame += 1) {
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
  }
}

/** Gives the window a new size and waits until the page has it and has laid itself out again. */
export async function resize(page, viewport) {
  await page.setViewportSize(viewport);
  await page.waitForFunction(([w, h]) => window.innerWidth === w && window.innerHeight === h, [viewport.width, viewport.height]);
  await settled(page);
}

/** Presses and lets go of the primary (or given) button at a point of an element's box. */
export async function press(page, selector, { x, y, button = 'left' } = {}) {
  const box = await page.locator(selector).first().boundingBox();
  await page.mouse.move(box.x + (x ?? box.width - 5), box.y + (y ?? box.height / 2));
  await page.mouse.down({ button });
  await page.mouse.up({ button });
}
