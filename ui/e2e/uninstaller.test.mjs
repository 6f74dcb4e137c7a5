import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { MIN_WINDOW, assertFits, envelope, eventually, open, settled, shot, showPage } from './harness.mjs';

const XSS = '<img src=x onerror=alert(1)>';
const ICON = 'iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAGklEQVR4nGPgW/ryPyWYYdSAUQNGDRguBgAAn9ebH9jK7C4AAAAASUVORK5CYII=';
const MB = 1024 * 1024;

// The unit tests' sample rows, at the sizes and places of a real home folder.
const samples = JSON.parse(readFileSync(new URL('../src/pages/uninstaller/samples.json', import.meta.url), 'utf8'));
const app = (name, extra = {}) => ({
  ...samples.app,
  bundle_path: `/home/me/Applications/${name}.app`,
  name,
  bundle_id: `com.example.${name.toLowerCase().replace(/[^a-z]/g, '')}`,
  bundle_size_bytes: 120 * MB,
  selection_key: `key-${name}`,
  ...extra,
});

const APPS = [
  app('Visual Studio Code with an unusually long display name that has to be cut short somewhere', {
    bundle_id: 'com.microsoft.VSCode',
    icon_base64: ICON,
    bundle_size_bytes: 612 * MB,
    is_running: true,
  }),
  app(XSS, { bundle_id: '', bundle_size_bytes: 80 * MB }),
  app('Safari', { bundle_id: 'com.apple.Safari', is_system: true }),
  ...['Slack', 'Zoom', 'Figma', 'Notion', 'Spotify', 'Docker', 'Postman'].map((n, i) => app(n, { bundle_size_bytes: (50 - i) * MB })),
];

const item = (path, category, size, extra = {}) => ({ ...samples.item, path, category, size_bytes: size, selection_key: `r-${path}`, ...extra });

const RESIDUES = [
  {
    app_key: APPS[0].selection_key,
    residue: {
      bundle_id: 'com.microsoft.VSCode',
      app_name: APPS[0].name,
      items: [
        item('/home/me/Library/Caches/com.microsoft.VSCode.ShipIt/a/very/deep/folder/that/keeps/going/and/going/until/it/wraps', 'Caches', 3 * MB),
        item('/home/me/Library/Preferences/com.microsoft.VSCode.plist', 'Preferences', 4096),
        item('/home/me/Library/Saved Application State/com.microsoft.VSCode.savedState', 'Saved Application State', 2048),
        item('/home/me/.vscode/extensions', 'VS Code 专属数据', 400 * MB, { is_dev_tool: true }),
      ],
      total_bytes: 403 * MB + 6144,
      scan_complete: true,
    },
  },
  {
    app_key: APPS[1].selection_key,
    residue: {
      bundle_id: '',
      app_name: XSS,
      items: [item(`/home/me/Library/Caches/${XSS}`, 'Caches', 12 * MB)],
      total_bytes: 12 * MB,
      scan_complete: false,
    },
  },
];

const PLAN = {
  operation_id: 'c'.repeat(64),
  kind: 'uninstall',
  expires_at_ms: Date.now() + 600_000,
  item_count: 7,
  estimated_bytes: 1100 * MB,
  summary_key: 'opSummary.uninstallQuitFirst',
  summary_params: [
    ['apps', '2'],
    ['residues', '5'],
    ['size', '1.1 GB'],
  ],
};

const RESULTS = [
  {
    app_name: APPS[0].name,
    bundle_id: 'com.microsoft.VSCode',
    trashed_bytes: 1015 * MB,
    reclaimed_bytes: null,
    moved_count: 5,
    failed_count: 0,
    details: [],
    quit_error: null,
  },
  {
    app_name: XSS,
    bundle_id: '',
    trashed_bytes: 80 * MB,
    reclaimed_bytes: null,
    moved_count: 1,
    failed_count: 1,
    details: [
      { path: APPS[1].bundle_path, success: true, error: null, size_bytes: 80 * MB },
      {
        path: `/home/me/Library/Caches/${XSS}`,
        success: false,
        error: { code: 'move_to_trash_failed', message: '移动失败: Permission denied', params: [['reason', 'Permission denied']] },
        size_bytes: 0,
      },
    ],
    quit_error: { code: 'kill_failed', message: '终止失败', params: [['reason', 'Operation not permitted']] },
  },
];

const answers = {
  scan_installed_apps: { resolve: envelope(APPS, 'a'.repeat(64)) },
  scan_app_residues_batch: { resolve: envelope(RESIDUES, 'b'.repeat(64)) },
  check_app_running: { resolve: true },
  prepare_operation: { resolve: PLAN },
  execute_operation: { resolve: { kind: 'uninstall', value: RESULTS } },
};

describe('Uninstaller page', () => {
  for (const [lang, locale] of [
    ['en', 'en-US'],
    ['zh', 'zh-CN'],
  ]) {
    test(`list, leftovers, running dialog and result fit the smallest window, outside text as text (${lang})`, async () => {
      const { page, mock, done } = await open({ locale, viewport: MIN_WINDOW, answers });
      await showPage(page, 'uninstaller');
      await page.waitForSelector('.page-uninstaller .app-row:not(.app-row-placeholder)');
      const names = await page.$$eval('.page-uninstaller .app-name', (els) => els.map((e) => e.textContent));
      assert.equal(names.length, APPS.length - 1, 'the system application is hidden');
      assert.equal(names[1], XSS);
      assert.equal(await page.$('.page-uninstaller .app-name img, .page-uninstaller .app-id img'), null);
      assert.equal(await page.$$eval('.page-uninstaller img.app-icon', (els) => els.length), 1, 'a data: icon loads');
      assert.ok(await page.$eval('.page-uninstaller img.app-icon', (img) => img.complete && img.naturalWidth === 16));

      // Rows select, and never move the window.
      await page.click('.page-uninstaller .app-row >> nth=0');
      await page.click('.page-uninstaller .app-row >> nth=1', { position: { x: 300, y: 20 } });
      await settled(page);
      assert.deepEqual(await mock.calls('plugin:window|start_dragging'), []);
      await page.waitForSelector('.page-uninstaller .uninstaller-foot');
      await assertFits(page, 'list');
      await shot(page, `uninstaller-list-${lang}-800x540`);

      await page.click('[data-action="scan-leftovers"]');
      await page.waitForSelector('.page-uninstaller .residue-app');
      const paths = await page.$$eval('.page-uninstaller .residue-path', (els) => els.map((e) => e.textContent));
      assert.ok(paths.includes(`/home/me/Library/Caches/${XSS}`));
      assert.equal(await page.$('.page-uninstaller .residue-app img'), null);
      assert.equal(await page.$$eval('.page-uninstaller .residue-group-toggle', (els) => els.length), 4, 'four groups start closed');
      await page.click('.page-uninstaller .residue-group-toggle >> nth=0');
      await page.click('.page-uninstaller .residue-item >> nth=0');
      await settled(page);
      assert.deepEqual(await mock.calls('plugin:window|start_dragging'), []);
      await assertFits(page, 'leftovers');
      await shot(page, `uninstaller-leftovers-${lang}-800x540`);

      await page.click('[data-action="uninstall"]');
      await page.waitForSelector('.running-dialog');
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity));
      await assertFits(page, 'running dialog');
      await shot(page, `uninstaller-running-${lang}-800x540`);
      await page.click('.running-action');
      await page.waitForSelector('.confirm-dialog');
      await page.click('.confirm-dialog .btn-danger');
      await page.waitForSelector('.page-uninstaller .uninstall-done');
      const done_ = await page.textContent('.page-uninstaller .uninstall-done');
      assert.ok(done_.includes(XSS), 'the failed path and the application name are shown as text');
      assert.equal(await page.$('.page-uninstaller .uninstall-done img'), null);
      await assertFits(page, 'done');
      await shot(page, `uninstaller-done-${lang}-800x540`);
      assert.deepEqual((await mock.calls('prepare_operation'))[0].request.quit_running, true);
      await done();
    });
  }

  test('the leftover scan shows its progress while the applications finish', async () => {
    const { page, mock, done } = await open({
      locale: 'en-US',
      answers: { ...answers, scan_app_residues_batch: { ...answers.scan_app_residues_batch, hold: 'residues' } },
    });
    await showPage(page, 'uninstaller');
    await page.waitForSelector('.page-uninstaller .app-row:not(.app-row-placeholder)');
    await page.click('.page-uninstaller .app-row >> nth=0');
    await page.click('.page-uninstaller .app-row >> nth=1');
    await page.click('[data-action="scan-leftovers"]');
    await mock.waitForHeld('residues');
    await mock.emit('residue-scan-progress', { stage: 'Slack', state: 'done', item_count: 2, found_bytes: 3 * MB });
    await page.waitForSelector('.page-uninstaller .scan-progress-count:text("1/2 done")');
    assert.equal(await page.textContent('.page-uninstaller .scan-progress-stage'), 'Scanning: Slack');
    await shot(page, 'uninstaller-progress-en');
    await mock.release('residues');
    await page.waitForSelector('.page-uninstaller .residue-app');
    await eventually(() => mock.listenerCount('residue-scan-progress'), 0, 'the subscription ends with the scan');
    await done();
  });
});
