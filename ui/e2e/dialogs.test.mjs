import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { SIDEBAR_ZH, open, settled, shot, sidebar } from './harness.mjs';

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
  const openHarness = (options) => open({ harness: true, ...options });
  const dialogText = (page) => page.textContent('[role="dialog"]');

  test('a language switch relabels the sidebar, the top bar and an open dialog', async () => {
    const { page, done } = await openHarness({ locale: 'en-US' });
    await page.evaluate((r) => window.__harness.confirm(r), reply(2 * GIB));
    await page.waitForSelector('[role="dialog"]');
    assert.match(await dialogText(page), /Confirm this cleanup.*Ready to clean 3 cache items, reclaiming about 10\.0 GB/);
    await page.evaluate(() => window.__harness.setLocale('zh-CN'));
    await page.waitForSelector('.topbar-title:text("智能扫描")');
    await page.waitForSelector('[role="dialog"]:has-text("确认本次清理")');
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
    await shot(page, 'confirm-large-en');
    await page.evaluate(() => window.__harness.setLocale('zh-CN'));
    await page.waitForSelector('.confirm-large:text("本次将释放超过 10 GB")');
    await shot(page, 'confirm-large-zh');
    await page.click('[role="dialog"] .confirm-summary');
    await settled(page);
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
    await shot(page, 'protected-dark-en');
    await page.click('.protected-dialog .btn-danger');
    await page.waitForSelector('[role="dialog"]', { state: 'detached' });
    assert.deepEqual(await page.evaluate(() => window.__harness.outcome), ['confirmed']);
    await done();
  });
});

describe('updater through the bridge', () => {
  test('the events of a download reach the page in order, then its end', async () => {
    const started = { kind: 'started', contentLength: 4 * 1024 * 1024 };
    const chunk = { kind: 'progress', chunkLength: 1024 * 1024 };
    const { page, mock, done } = await open({ harness: true });
    const outcome = () => page.evaluate(() => window.__harness.outcome);

    await mock.answer('plugin:updater|download_and_install', { reject: 'offline' });
    await page.evaluate(() => window.__harness.update());
    assert.deepEqual(await outcome(), ['failed: offline']);

    // A one-shot answer goes first; its reply waits until released.
    await mock.queue('plugin:updater|download_and_install', { resolve: null, events: [started, chunk], hold: 'install' });
    await page.evaluate(() => void window.__harness.update());
    await mock.waitForHeld('install');
    await page.waitForFunction(() => window.__harness.outcome.length === 3);
    await mock.updaterEvent({ kind: 'finished' });
    await page.waitForFunction(() => window.__harness.outcome.length === 4);
    assert.equal(await mock.release('install'), 1);
    await page.waitForFunction(() => window.__harness.outcome.includes('installed'));
    assert.deepEqual((await outcome()).slice(1).map((o) => (o.startsWith('{') ? JSON.parse(o) : o)), [
      started,
      chunk,
      { kind: 'finished' },
      'installed',
    ]);
    const calls = await mock.calls('plugin:updater|download_and_install');
    assert.equal(calls.length, 2);
    assert.ok(calls.every((args) => typeof args.onEvent === 'number'));
    await done();
  });
});
