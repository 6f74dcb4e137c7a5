import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { MIN_WINDOW, WINDOW, assertFits, envelope, open, resize, settled, shot, showPage } from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';
const LONG_PATH = '/opt/toolchains/very/long/path/that/does/not/fit/on/one/line/of/the/smallest/window/bin/worker';

// The rows of the page tests, with figures of a busier machine.
const base = JSON.parse(readFileSync(new URL('../src/testing/rows.json', import.meta.url), 'utf8'));

const processRow = (pid, fields = {}) => ({
  ...base.process,
  pid,
  name: `proc-${pid}`,
  full_name: `proc-${pid}`,
  exe: `/usr/bin/proc-${pid}`,
  cpu_percent: 1.5,
  memory_mb: 120,
  uptime_secs: 5400,
  selection_key: `key-${pid}`,
  ...fields,
});

const PROCESSES = [
  processRow(4242, { name: HOSTILE, full_name: HOSTILE, exe: LONG_PATH, memory_mb: 2048, cpu_percent: 73.4 }),
  processRow(4243, { parent_pid: 4242, name: 'node', ports: [3000, 5173, 8080, 9229], memory_mb: 512, cpu_percent: 24 }),
  processRow(4244, {
    parent_pid: 4242,
    name: 'helper',
    protected: true,
    protected_reason_key: 'process.protect.youngProcess',
    status_key: 'process.status.zombie',
  }),
  processRow(4300, { full_name: 'com.example.agent', name: 'agent', whitelisted: true, protected: true, protected_reason_key: 'process.protect.whitelisted' }),
  ...Array.from({ length: 20 }, (_, i) => processRow(5000 + i, { memory_mb: 50 - i, cpu_percent: null })),
];

const child = (pid, fields = {}) => ({
  ...base.appChild,
  pid,
  name: `child-${pid}`,
  exe: `/Applications/Editor.app/Contents/MacOS/child-${pid}`,
  memory_mb: 64,
  cpu_percent: 0.4,
  selection_key: `child-${pid}`,
  ...fields,
});

const app = (name, fields = {}) => {
  const children = fields.children ?? [child(700, { name, is_main: true })];
  return {
    ...base.app,
    bundle_path: `/Applications/${name}.app`,
    name,
    bundle_id: `com.example.${name.toLowerCase().replace(/[^a-z]/g, '')}`,
    main_pid: children[0].pid,
    all_pids: children.map((c) => c.pid),
    children,
    memory_mb: 900,
    cpu_percent: 2.5,
    uptime_secs: 86_400 * 3,
    protected_process_count: children.filter((c) => c.protected).length,
    whitelisted_process_count: children.filter((c) => c.whitelisted).length,
    selection_key: `app-${name}`,
    ...fields,
  };
};

const APPS = [
  app(HOSTILE, {
    bundle_path: `/Applications/${HOSTILE}.app`,
    ports: [3000, 5173, 8080, 9229],
    cpu_percent: 64,
    children: [
      child(800, { name: HOSTILE, is_main: true, memory_mb: 700 }),
      child(801, {
        parent_pid: 800,
        depth: 1,
        name: 'Renderer with a rather long process name that needs room',
        ports: [5173],
        protected: true,
        protected_reason_key: 'process.protect.multiProcessComponent',
      }),
      child(802, { parent_pid: 801, depth: 2, name: 'GPU', protected: true, protected_reason_key: 'process.protect.youngProcess' }),
    ],
  }),
  app('Terminal With A Long Display Name For The Smallest Window'),
  app('Notes', {
    bundle_id: '',
    children: [child(900, { name: 'Notes', is_main: true, whitelisted: true, protected: true, protected_reason_key: 'process.protect.whitelisted' })],
  }),
];

const answers = {
  list_all_processes: { resolve: envelope(PROCESSES) },
  list_applications: { resolve: envelope(APPS) },
};

/** Column heads of the shown page that are cut off or lie outside the content area. */
function hiddenHeads(page) {
  return page.evaluate(() => {
    const content = document.querySelector('.content').getBoundingClientRect();
    const host = document.querySelector('[data-page-host]:not([hidden])');
    return [...host.querySelectorAll('[role="columnheader"]')]
      .filter((head) => head.textContent.trim() !== '')
      .filter((head) => {
        const box = head.getBoundingClientRect();
        const label = head.querySelector('button') ?? head;
        return box.left < content.left || box.right > content.right + 0.5 || label.scrollWidth > label.clientWidth + 1;
      })
      .map((head) => head.textContent);
  });
}

/** Outside text stays text: no element was made of it, and no script of it ran. */
async function assertShownAsText(page, selector) {
  const names = await page.$$eval(selector, (els) => els.map((el) => el.textContent));
  assert.ok(names.includes(HOSTILE), `${selector}: ${names}`);
  assert.equal(await page.$('img[src="x"]'), null);
}

async function clicksDoNotDrag(page, mock, selectors) {
  for (const selector of selectors) {
    const box = await page.locator(selector).first().boundingBox();
    assert.ok(box, selector);
    for (const x of [box.x + 2, box.x + box.width / 2, box.x + box.width - 2]) {
      await page.mouse.click(x, box.y + box.height / 2);
    }
  }
  await settled(page);
  assert.deepEqual(await mock.calls('plugin:window|start_dragging'), []);
}

describe('processes and applications pages', () => {
  for (const [id, locale] of [
    ['process', 'zh-CN'],
    ['process', 'en-US'],
    ['applications', 'zh-CN'],
    ['applications', 'en-US'],
  ]) {
    test(`${id} (${locale}) fits the smallest window with every column head in view`, async () => {
      const { page, done } = await open({ answers, locale, viewport: MIN_WINDOW });
      const alerts = [];
      page.on('dialog', (dialog) => {
        alerts.push(dialog.message());
        void dialog.dismiss();
      });
      await showPage(page, id);
      if (id === 'process') {
        await page.waitForSelector('.proc-row[data-pid="4242"]');
        await assertShownAsText(page, '.proc-name');
      } else {
        await page.waitForSelector('.app-row');
        await page.click('.app-row >> nth=0 >> .row-toggle');
        await page.waitForSelector('.app-child-row');
        await assertShownAsText(page, '.app-name');
      }
      const lang = locale === 'en-US' ? 'en' : 'zh';
      for (const [size, viewport] of [
        ['800x540', MIN_WINDOW],
        ['900x600', WINDOW],
      ]) {
        await resize(page, viewport);
        await assertFits(page, size);
        assert.deepEqual(await hiddenHeads(page), [], size);
        await shot(page, `page-${id}-${lang}-${size}`);
      }
      assert.deepEqual(alerts, []);
      await done();
    });
  }

  test('clicking rows never moves the window', async () => {
    const { page, mock, done } = await open({ answers, locale: 'en-US', viewport: MIN_WINDOW });
    await showPage(page, 'process');
    await page.waitForSelector('.proc-row[data-pid="4243"]');
    await clicksDoNotDrag(page, mock, [
      '.proc-row[data-pid="4243"]',
      '.proc-row[data-pid="4243"] .proc-name',
      '.proc-row[data-pid="4243"] .proc-detail',
      '.proc-row[data-pid="4243"] .proc-num >> nth=1',
      '.proc-head',
      '.proc-summary',
    ]);
    await page.click('[data-view="flat"]');
    await page.waitForSelector('[data-view="flat"][aria-pressed="true"]');
    await clicksDoNotDrag(page, mock, ['.proc-row >> nth=3']);

    await showPage(page, 'applications');
    await page.waitForSelector('.app-row');
    await page.click('.app-row >> nth=0 >> .row-toggle');
    await page.waitForSelector('.app-child-row >> nth=1');
    await clicksDoNotDrag(page, mock, ['.app-info >> nth=1', '.app-facts >> nth=0', '.app-child-row >> nth=1', '.app-totals']);
    await done();
  });

  test('the protected-process and force-quit questions at the smallest window', async () => {
    const { page, mock, done } = await open({ answers, locale: 'en-US', viewport: MIN_WINDOW });
    await showPage(page, 'process');
    await page.click('.proc-row[data-pid="4244"] input[type="checkbox"]');
    await page.click('.proc-row[data-pid="4243"] input[type="checkbox"]');
    await page.click('.proc-terminate');
    await page.waitForSelector('.protected-dialog');
    await shot(page, 'page-process-protected-en-800x540');
    await page.click('.protected-dialog .btn:not(.btn-danger)');
    await page.waitForSelector('.protected-dialog', { state: 'detached' });
    assert.deepEqual(await mock.calls('prepare_operation'), []);

    await showPage(page, 'applications');
    await page.click('.app-row >> nth=0 >> .app-force-quit');
    await page.waitForSelector('.force-dialog');
    assert.match(await page.textContent('.force-dialog'), /2 protected, 0 whitelisted processes\./);
    await shot(page, 'page-applications-force-en-800x540');
    await page.mouse.click(5, 5);
    await page.waitForSelector('.force-dialog', { state: 'detached' });
    assert.deepEqual(await mock.calls('prepare_operation'), []);
    await done();
  });
});
