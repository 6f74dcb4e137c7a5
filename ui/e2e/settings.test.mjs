import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { MIN_WINDOW, WINDOW, assertFits, open, resize, settled, shot, showPage } from './harness.mjs';

const XSS = '<img src=x onerror=alert(1)>';
const ago = (ms) => new Date(Date.now() - ms).toISOString();

const WHITELIST = [
  { id: 1, kind: 'process', value: 'node', added_at: ago(3 * 60_000), note: 'dev server' },
  { id: 2, kind: 'path', value: `/home/me/projects/${XSS}/with/a/rather/long/path/that/has/to/wrap/somewhere/sensible`, added_at: ago(26 * 3600_000), note: XSS },
];

describe('Settings page', () => {
  for (const [lang, locale] of [
    ['en', 'en-US'],
    ['zh', 'zh-CN'],
  ]) {
    test(`fits both window sizes with outside text as text (${lang})`, async () => {
      const { page, mock, done } = await open({
        locale,
        viewport: MIN_WINDOW,
        answers: {
          get_whitelist: { resolve: WHITELIST },
          get_fda_status: { resolve: { userCache: true, systemDirs: false, homeRedirected: false, flavor: 'developer_id' } },
          'plugin:opener|open_url': { reject: 'no handler for x-apple.systempreferences' },
        },
      });
      await showPage(page, 'settings');
      await page.waitForSelector('.page-settings .whitelist-row');
      const values = await page.$$eval('.page-settings .whitelist-value', (els) => els.map((e) => e.textContent));
      assert.equal(values[1], WHITELIST[1].value);
      assert.equal(await page.textContent('.page-settings .whitelist-row >> nth=1 >> .whitelist-note'), XSS);
      assert.equal(await page.$('.page-settings .whitelist-rows img'), null);

      // Rows and cards never move the window.
      await page.click('.page-settings .whitelist-row >> nth=0', { position: { x: 200, y: 10 } });
      await page.click('.page-settings [data-fda]', { position: { x: 5, y: 5 } });
      await settled(page);
      assert.deepEqual(await mock.calls('plugin:window|start_dragging'), []);

      await page.click('.page-settings [data-fda] .btn');
      await page.waitForSelector('.page-settings [data-fda] [role="alert"]');
      await page.click('.page-settings [data-action="toggle-form"]');
      await page.waitForSelector('.page-settings .whitelist-form');
      for (const viewport of [MIN_WINDOW, WINDOW]) {
        const size = `${viewport.width}x${viewport.height}`;
        await resize(page, viewport);
        await assertFits(page, `settings at ${size}`);
        await page.evaluate(() => (document.querySelector('.content').scrollTop = 0));
        await shot(page, `settings-${lang}-${size}`);
        await page.evaluate(() => (document.querySelector('.content').scrollTop = 1e6));
        await shot(page, `settings-bottom-${lang}-${size}`);
      }
      await done();
    });
  }

  test('the form adds through the real page and the list reads again', async () => {
    const { page, mock, done } = await open({
      locale: 'en-US',
      queues: { get_whitelist: [{ resolve: [] }, { resolve: [WHITELIST[0]] }] },
      answers: { add_whitelist: { resolve: null } },
    });
    await showPage(page, 'settings');
    await page.click('.page-settings [data-action="toggle-form"]');
    await page.fill('.page-settings .whitelist-form input[name="value"]', '  node ');
    await page.press('.page-settings .whitelist-form input[name="value"]', 'Enter');
    await page.waitForSelector('.page-settings .whitelist-row');
    assert.deepEqual(await mock.calls('add_whitelist'), [{ kind: 'process', value: 'node', note: '' }]);
    await page.waitForSelector('.page-settings .whitelist-form', { state: 'detached' });
    await done();
  });
});
