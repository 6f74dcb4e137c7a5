import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { FOLDER_TARGETS, MIN_WINDOW, assertFits, envelope, eventually, open, press, settled, shot, showPage } from './harness.mjs';

const MB = 1024 * 1024;
const HOSTILE = '<img src=x onerror=alert(1)>';
const LONG_PATH = '~/Library/Developer/Xcode/DerivedData/' + 'VeryLongProjectName-'.repeat(6) + 'abcdefghijklmnop/Build';

function item(id, category, safety, size, more = {}) {
  return {
    selection_key: `key-${id}`,
    id,
    category,
    label_key: `cache.item.${id}`,
    label_params: [],
    description_key: `cache.desc.${id}`,
    description_params: [],
    path: `~/.cache/${id}`,
    size_bytes: size,
    safety,
    default_select: safety === 'safe',
    recover_hint: '',
    ...more,
  };
}

const ITEMS = [
  item('xcodeDerivedData', 'xcode', 'safe', 1536 * MB, { path: LONG_PATH }),
  item('appCache', 'system', 'low', 300 * MB, { label_params: [['app', HOSTILE]], path: `~/Library/Caches/${HOSTILE}` }),
  item('xcodeArchives', 'xcode', 'medium', 120 * MB),
  item('npmCache', 'npm', 'safe', 80 * MB),
  item('staleNodeModules', 'npm', 'low', 40 * MB, { description_params: [['path', '/home/someone/projects/' + 'deep/'.repeat(20)]] }),
];

const scanReply = (items) => envelope({ items, total_bytes: items.reduce((s, i) => s + i.size_bytes, 0), scanned_at_ms: 1 });

const DOCKER = {
  daemon_running: true,
  images: [
    { id: 'aaaaaaaaaaaa', repository: '<none>', tag: '<none>', size_bytes: 100 * MB, created: '2024-01-01 00:00:00 +0000 UTC', dangling: true, in_use: false, selection_key: 'img-1' },
    { id: 'bbbbbbbbbbbb', repository: HOSTILE, tag: 'latest', size_bytes: 2048 * MB, created: '2024-02-01 00:00:00 +0000 UTC', dangling: false, in_use: true, selection_key: 'img-2' },
  ],
  containers: [
    { id: 'cccccccccccc', name: HOSTILE, image: 'example/app:latest', status: 'Up 2 hours', running: true, size_bytes: 0, created: '2024-02-02', selection_key: 'ctr-1' },
  ],
  volumes: [{ name: 'a-volume-with-a-rather-long-name-' + 'x'.repeat(60), driver: 'local', size_bytes: 0, in_use: true, selection_key: 'vol-1' }],
  builder: { total_bytes: 4096 * MB, reclaimable_bytes: 1024 * MB },
  reclaimable_bytes: 1124 * MB,
};

const prepared = (kind) => ({
  operation_id: 'a'.repeat(64),
  kind,
  expires_at_ms: Date.now() + 600_000,
  item_count: 2,
  estimated_bytes: 1616 * MB,
  summary_key: kind === 'cache' ? 'opSummary.cache' : 'opSummary.dockerPrune',
  summary_params: [
    ['count', '2'],
    ['size', '1.6 GB'],
  ],
});

const answers = (more = {}) => ({
  scan_cache: { resolve: scanReply(ITEMS) },
  docker_inventory: { resolve: envelope(DOCKER) },
  ...more,
});

const cachePage = '[data-page-host="cache"]';

/** Opens the page on Cache; `answers` adds to (or replaces) the Cache page's own. */
async function openCache(options = {}) {
  const opened = await open({ ...options, answers: answers(options.answers) });
  await showPage(opened.page, 'cache');
  await opened.page.waitForSelector(`${cachePage} .cache-item`);
  return opened;
}

describe('cache page', () => {
  for (const [lang, locale] of [
    ['zh', 'zh-CN'],
    ['en', 'en-US'],
  ]) {
    test(`fits the smallest window with long paths and a running Docker (${lang})`, async () => {
      const { page, done } = await openCache({ locale, viewport: MIN_WINDOW });
      await page.waitForSelector(`${cachePage} .docker-figures`);
      await assertFits(page);
      await shot(page, `cache-${lang}-800x540`);
      await page.evaluate(() => document.querySelector('.docker-panel').scrollIntoView());
      await shot(page, `cache-docker-${lang}-800x540`);
      await done();
    });
  }

  test('shows outside texts as text', async () => {
    const { page, done } = await openCache({ locale: 'en-US' });
    await page.waitForSelector(`${cachePage} .docker-figures`);
    const host = page.locator(cachePage);
    assert.equal(await host.locator('img').count(), 0);
    assert.equal(await host.locator('.cache-item[data-item="appCache"] .cache-item-name').textContent(), `${HOSTILE} cache`);
    assert.equal(await host.locator('.cache-item[data-item="appCache"] .cache-item-path').textContent(), `~/Library/Caches/${HOSTILE}`);
    assert.match(await host.locator('.docker-row[data-kind="image"]').nth(1).textContent(), /<img src=x onerror=alert\(1\)>:latest/);
    await host.locator('.docker-tab[data-tab="containers"]').click();
    await eventually(() => host.locator('.docker-row-name').first().textContent(), HOSTILE);
    await done();
  });

  test('clicking rows, heads and tabs never moves the window', async () => {
    const { page, mock, done } = await openCache({
      answers: { get_build_flavor: { resolve: 'mas' }, list_folder_access: { resolve: FOLDER_TARGETS } },
    });
    const before = (await mock.calls('plugin:window|start_dragging')).length;
    for (const selector of ['.cache-item', '.cache-item-desc', '.cache-group-head', '.cache-head', '.cache-filter', '.access-row', '.access-head']) {
      await press(page, `${cachePage} ${selector}`, { x: 6 });
      await press(page, `${cachePage} ${selector}`);
    }
    await settled(page);
    assert.equal((await mock.calls('plugin:window|start_dragging')).length, before);
    await done();
  });

  test('the Docker rows never move the window either', async () => {
    const { page, mock, done } = await openCache();
    await page.waitForSelector(`${cachePage} .docker-figures`);
    for (const selector of ['.docker-row', '.docker-figure', '.docker-head', '.docker-tabs']) {
      await press(page, `${cachePage} ${selector}`, { x: 6 });
      await press(page, `${cachePage} ${selector}`);
    }
    await settled(page);
    assert.equal((await mock.calls('plugin:window|start_dragging')).length, 0);
    await done();
  });

  test('Command-2 shows the safe items while the page is shown; Control-Command-2 and other pages do nothing', async () => {
    const { page, done } = await openCache({ locale: 'en-US' });
    const shown = () => page.$$eval(`${cachePage} .cache-item`, (rows) => rows.map((r) => r.dataset.item));
    const safe = ['xcodeDerivedData', 'npmCache'];
    await page.keyboard.press('Meta+2');
    await eventually(shown, safe);
    await page.keyboard.press('Control+Meta+3');
    await settled(page);
    assert.deepEqual(await shown(), safe);
    await showPage(page, 'history');
    await page.keyboard.press('Meta+1');
    await settled(page);
    await showPage(page, 'cache');
    assert.deepEqual(await shown(), safe);
    await page.keyboard.press('Meta+1');
    await eventually(async () => (await shown()).length, ITEMS.length);
    await done();
  });

  test('a clean-up holds at 92 %, then shows what was deleted; a prune shows its lines broken by styling', async () => {
    const { page, mock, done } = await openCache({
      locale: 'en-US',
      answers: {
        'plugin:notification|notify': { reject: 'notifications are not available' },
        'plugin:notification|is_permission_granted': { resolve: true },
      },
      queues: {
        prepare_operation: [{ resolve: prepared('cache') }, { resolve: prepared('docker') }],
        execute_operation: [
          {
            hold: 'clean',
            resolve: {
              kind: 'cache',
              value: {
                reports: [
                  { id: 'xcodeDerivedData', label_key: 'cache.item.xcodeDerivedData', label_params: [], success: true, deleted_bytes: 1536 * MB, duration_ms: 420, error: null },
                  { id: 'npmCache', label_key: 'cache.item.npmCache', label_params: [], success: false, deleted_bytes: 0, duration_ms: 1200, error: { code: 'delete_failed', message: '删除失败', params: [['reason', 'busy']] } },
                ],
                deleted_bytes: 1536 * MB,
                reclaimed_bytes: null,
                success_count: 1,
                fail_count: 1,
              },
            },
          },
          { resolve: { kind: 'docker', value: { action: '清理 Docker', succeeded: [], failed: [], output: 'Deleted Images:\nuntagged: a\ndeleted: b\n\nTotal reclaimed space: 1.2GB\n', reclaimed_bytes: 1288490188 } } },
        ],
      },
    });
    const host = page.locator(cachePage);
    await host.locator('.cache-clean').click();
    await page.locator('[role="dialog"] .btn-danger').click();
    await mock.waitForHeld('clean');
    await page.waitForSelector(`${cachePage} .cache-cleaning .cache-figure-value:text("92%")`, { timeout: 10_000 });
    await shot(page, 'cache-cleaning-en');
    await mock.release('clean');
    await page.waitForSelector(`${cachePage} .cache-result`);
    await eventually(() => host.locator('.cache-released .cache-figure-label').textContent(), 'Deleted (space freed unmeasured)');
    await eventually(() => host.locator('.cache-released .cache-figure-value').textContent(), '1.50 GB');
    await eventually(() => host.locator('.cache-failed-item').allTextContents(), ['npm cacheDeletion failed: busy1.2s']);
    await shot(page, 'cache-result-en');

    await host.locator('.docker-prune').click();
    await page.locator('[role="dialog"] .btn-danger').click();
    await eventually(
      () => host.locator('.docker-info').innerText(),
      'deleted: b\n\nTotal reclaimed space: 1.2GB\nMeasured 1.20 GB reclaimed',
    );
    assert.equal(await host.locator('.docker-info br').count(), 0);
    await done();
  });
});

describe('cache page result in Chinese', () => {
  test('a measured clean-up counts up to what it freed and fits the smallest window', async () => {
    const { page, done } = await openCache({
      viewport: MIN_WINDOW,
      answers: { prepare_operation: { resolve: prepared('cache') } },
      queues: {
        execute_operation: [
          {
            resolve: {
              kind: 'cache',
              value: {
                reports: [
                  { id: 'xcodeDerivedData', label_key: 'cache.item.xcodeDerivedData', label_params: [], success: true, deleted_bytes: 1536 * MB, duration_ms: 420, error: null },
                  { id: 'npmCache', label_key: 'cache.item.npmCache', label_params: [], success: true, deleted_bytes: 80 * MB, duration_ms: 90, error: null },
                ],
                deleted_bytes: 1616 * MB,
                reclaimed_bytes: 1600 * MB,
                success_count: 2,
                fail_count: 0,
              },
            },
          },
        ],
      },
    });
    const host = page.locator(cachePage);
    await host.locator('.cache-clean').click();
    await page.locator('[role="dialog"] .btn-danger').click();
    await page.waitForSelector(`${cachePage} .cache-released .cache-figure-value:text("1.56 GB")`);
    assert.equal(await host.locator('.cache-released .cache-figure-label').textContent(), '已释放');
    assert.equal(await host.locator('.cache-result-line').textContent(), '清理完成，释放了 1.56 GB成功 2');
    await assertFits(page);
    await shot(page, 'cache-result-zh-800x540');
    await done();
  });
});
