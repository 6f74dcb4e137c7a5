import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { HEALTH, MIN_WINDOW, WINDOW, assertFits, envelope, eventually, open, press, resize, settled, shot, showPage, topBar } from './harness.mjs';

const SEEN = { 'tidora.welcome.seen': 'true' };
const HOSTILE = '<img src=x onerror=alert(1)>';

const samples = JSON.parse(readFileSync(new URL('../src/pages/scan/samples.json', import.meta.url), 'utf8'));
const row = (over) => ({ ...samples.row, selection_key: `k-${over.pid}`, ...over });

const ROWS = [
  row({ pid: 501, name: 'defunct', kind: 'zombie', risk: 'safe', default_select: true, reason_key: 'process.reason.zombie', memory_mb: 0.2 }),
  row({
    pid: 502,
    name: 'Google Chrome Helper (Renderer) with an uncommonly long process name that must wrap',
    kind: 'hog',
    risk: 'low',
    cpu_percent: 63.25,
    memory_mb: 2048.6,
    reason_key: 'process.reason.vetoedHighUsageMultiProcess',
    protected: true,
    protected_reason_key: 'process.protect.multiProcessComponent',
  }),
  row({ pid: 503, name: HOSTILE, ports: [3000, 5432, 8080, 9229, 9230], reason_key: 'process.reason.idle', reason_params: [['uptime_min', '95']], kind: 'idle', risk: 'low', default_select: true }),
  row({ pid: 504, name: 'python3' }),
];

const scanAnswer = (processes = ROWS, snapshotId) => ({
  resolve: envelope({ health: HEALTH, processes, scanned_at_ms: Date.now() }, snapshotId),
});

const PREPARED = { resolve: { ...samples.prepared, expires_at_ms: Date.now() + 600_000 } };

describe('smart scan', () => {
  for (const [lang, locale] of [
    ['en', 'en-US'],
    ['zh', 'zh-CN'],
  ]) {
    test(`the welcome screen fits both sizes and Start scans (${lang})`, async () => {
      const { page, mock, done } = await open({ locale });
      await page.waitForSelector('.welcome-start');
      for (const viewport of [WINDOW, MIN_WINDOW]) {
        await resize(page, viewport);
        await assertFits(page);
        await shot(page, `scan-welcome-${lang}-${viewport.width}x${viewport.height}`);
      }
      assert.equal((await mock.calls('scan_all')).length, 0);
      await page.click('.welcome-start');
      await page.waitForSelector('.health-card');
      assert.equal((await mock.calls('scan_all')).length, 1);
      await eventually(() => page.evaluate(() => localStorage.getItem('tidora.welcome.seen')), 'true');
      await done();
    });

    test(`the health card and the list fit both sizes, outside text stays text (${lang})`, async () => {
      const { page, done } = await open({ locale, storage: SEEN, answers: { scan_all: scanAnswer() } });
      await page.waitForSelector('.scan-row');
      for (const viewport of [WINDOW, MIN_WINDOW]) {
        await resize(page, viewport);
        await assertFits(page);
        await shot(page, `scan-${lang}-${viewport.width}x${viewport.height}`);
      }
      const names = await page.$$eval('.scan-row-name', (els) => els.map((e) => e.textContent));
      assert.equal(names[2], HOSTILE);
      assert.equal(await page.$('.scan-row-name img, .scan-row-reason img'), null);
      assert.deepEqual(
        await page.$$eval('.health-ring-figure', (els) => els.map((e) => e.textContent)),
        ['16.7%', '609MB / 23.5GB', '176GB / 252GB'],
      );
      await done();
    });
  }

  test('clicking rows and their text never moves the window', async () => {
    const { page, mock, done } = await open({ storage: SEEN, answers: { scan_all: scanAnswer() } });
    await page.waitForSelector('.scan-row');
    for (const selector of ['.scan-row', '.scan-row-name', '.scan-row-reason', '.scan-row-memory', '.scan-row-icon', '.health-card', '.health-ring', '.scan-list-head']) {
      await press(page, selector, { x: 4 });
    }
    await press(page, '.scan-row', { x: 200 });
    await settled(page);
    assert.equal((await mock.calls('plugin:window|start_dragging')).length, 0);
    await done();
  });

  test('"One-Click Optimize" from another page shows Smart Scan with its confirmation; cancel executes nothing', async () => {
    const { page, mock, done } = await open({
      locale: 'en-US',
      storage: SEEN,
      answers: { scan_all: scanAnswer(), prepare_operation: PREPARED },
    });
    await page.waitForSelector('.scan-row');
    await showPage(page, 'history');
    await mock.queue('scan_all', scanAnswer(ROWS, 'c'.repeat(64)));
    await mock.emit('tray:optimize');
    await page.waitForSelector('[role="dialog"].confirm-dialog');
    assert.equal(await topBar(page), 'Smart Scan');
    assert.equal(await page.isVisible('[role="dialog"]'), true);
    assert.deepEqual(await mock.calls('prepare_operation'), [
      { request: { type: 'process', snapshot_id: 'c'.repeat(64), process_keys: ['k-501', 'k-503'], mode: 'graceful' } },
    ]);
    await shot(page, 'scan-tray-optimize-en');
    await page.click('[role="dialog"] .btn:not(.btn-danger)');
    await page.waitForSelector('[role="dialog"]', { state: 'detached' });
    await settled(page);
    assert.equal((await mock.calls('execute_operation')).length, 0);
    await eventually(() => page.textContent('.scan-optimize-button'), 'Optimize (2)');
    await done();
  });

  test('a termination result, with its failures, stays after the rescan', async () => {
    const { page, mock, done } = await open({
      locale: 'en-US',
      storage: SEEN,
      answers: {
        scan_all: scanAnswer(),
        prepare_operation: PREPARED,
        execute_operation: {
          resolve: {
            kind: 'process',
            value: {
              killed: [501],
              failed: [503],
              details: [
                { pid: 501, name: 'defunct', success: true, message: { code: 'kill_terminated', message: '已终止' } },
                { pid: 503, name: HOSTILE, success: false, message: { code: 'kill_permission_denied', message: '权限不足' } },
              ],
            },
          },
        },
      },
    });
    await page.waitForSelector('.scan-row');
    await page.click('.scan-optimize-button');
    await page.click('[role="dialog"] .btn-danger');
    await mock.waitForCalls('scan_all', 2);
    await page.waitForSelector('.scan-message');
    assert.equal(
      await page.textContent('.scan-message'),
      `Terminated 1 process, 1 failed —— ${HOSTILE}: Permission denied — usually a root or system process, which Tidora should not even see`,
    );
    await page.waitForFunction(() => !document.querySelector('.scan-optimize-button').disabled);
    await shot(page, 'scan-result-en');
    await done();
  });
});
