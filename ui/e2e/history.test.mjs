import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { MIN_WINDOW, WINDOW, assertFits, open, press, resize, settled, shot, showPage } from './harness.mjs';

const MIB = 1024 * 1024;
const minutesAgo = (n) => new Date(Date.now() - n * 60_000).toISOString().replace(/\.\d+Z$/, 'Z');

const samples = JSON.parse(readFileSync(new URL('../src/pages/history/samples.json', import.meta.url), 'utf8'));
const entry = (over) => ({ ...samples.entry, timestamp: minutesAgo(5), ...over });

const ROWS = [
  entry({ id: 7, timestamp: minutesAgo(0), reclaimed_bytes: 812 * MIB, deleted_bytes: 900 * MIB, freed_bytes: 900 * MIB }),
  entry({ id: 6, operation: 'docker', item_count: 1, ok_count: 1, target: 'Docker 删除镜像', timestamp: minutesAgo(90) }),
  entry({ id: 5, operation: 'uninstall', item_count: 1, ok_count: 14, trashed_bytes: 310 * MIB, freed_bytes: 310 * MIB, timestamp: minutesAgo(60 * 30) }),
  entry({
    id: 4,
    operation: 'cache',
    item_count: 0,
    success: false,
    fail_count: 1,
    target: '未执行',
    detail: '执行前复核未通过：路径 /home/user/.cache/x 已变化',
    reason_code: 'pre_delete_recheck_failed',
    timestamp: minutesAgo(60 * 24 * 3),
  }),
  entry({ id: 3, operation: 'process', item_count: 3, ok_count: 2, fail_count: 1, success: false, timestamp: minutesAgo(60 * 24 * 10) }),
  entry({ id: 2, operation: '<img src=x onerror=alert(1)>', item_count: 0, target: '<b>旧的目标</b>', detail: '', freed_bytes: 5 * MIB }),
];

describe('history', () => {
  for (const [lang, locale] of [
    ['en', 'en-US'],
    ['zh', 'zh-CN'],
  ]) {
    test(`the rows fit both sizes, with their amounts, and outside text stays text (${lang})`, async () => {
      const { page, mock, done } = await open({ locale, answers: { get_history: { resolve: ROWS } } });
      // The hidden pages are built a frame after the shown one; a read of theirs would come then.
      await settled(page);
      assert.equal((await mock.calls('get_history')).length, 0, 'nothing is read while hidden');
      await showPage(page, 'history');
      await page.waitForSelector('.history-row');
      assert.deepEqual(await mock.calls('get_history'), [{ limit: 300 }]);
      for (const viewport of [WINDOW, MIN_WINDOW]) {
        await resize(page, viewport);
        await assertFits(page);
        await shot(page, `history-${lang}-${viewport.width}x${viewport.height}`);
      }
      assert.equal(await page.$('.history-row img, .history-row b'), null);
      const last = await page.$$eval('.history-row:last-child > *', (els) => els.map((e) => e.textContent));
      assert.equal(last[1], '<b>旧的目标</b><img src=x onerror=alert(1)>');
      assert.equal(await page.evaluate(() => document.body.textContent.includes('{path}')), false);
      await done();
    });
  }

  test('shown again, it reads again; rows never move the window', async () => {
    const { page, mock, done } = await open({ locale: 'en-US', answers: { get_history: { resolve: ROWS } } });
    await showPage(page, 'history');
    await page.waitForSelector('.history-row');
    assert.deepEqual(
      await page.$$eval('.history-amount', (els) => els.map((e) => e.textContent)),
      ['812.0 MB', '310.0 MB → Trash', '5.0 MB'],
    );
    for (const selector of ['.history-row', '.history-title', '.history-detail', '.history-icon', '.history-head']) {
      await press(page, selector, { x: 3 });
    }
    await settled(page);
    assert.equal((await mock.calls('plugin:window|start_dragging')).length, 0);
    await showPage(page, 'settings');
    await showPage(page, 'history');
    await mock.waitForCalls('get_history', 2);
    await done();
  });

  test('empty, it says so', async () => {
    const { page, done } = await open({ locale: 'en-US' });
    await showPage(page, 'history');
    await page.waitForSelector('.history-empty:text("Nothing has been done yet.")');
    await done();
  });
});
