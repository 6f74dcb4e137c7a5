import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  MIN_WINDOW,
  SIDEBAR_EN,
  SIDEBAR_ZH,
  assertFits,
  eventually,
  open,
  press,
  settled,
  shot,
  showPage,
  shownPages,
  sidebar,
  topBar,
} from './harness.mjs';

describe('frame', () => {
  test('the full build shows seven pages in Chinese, starting on Smart Scan', async () => {
    const { page, done } = await open();
    assert.deepEqual(await sidebar(page), SIDEBAR_ZH);
    assert.equal(await topBar(page), '智能扫描');
    assert.equal(await page.getAttribute('.nav-item.active', 'data-page'), 'scan');
    await page.waitForSelector('.app-version:text("v1.0.1")');
    assert.equal(await page.$$eval('[data-page-host]', (s) => s.length), 7, 'every page is created');
    assert.deepEqual(await shownPages(page), ['scan']);
    await shot(page, 'frame-zh');
    await done();
  });

  test('an English browser gets English texts', async () => {
    const { page, done } = await open({ locale: 'en-US' });
    assert.deepEqual(await sidebar(page), SIDEBAR_EN);
    assert.equal(await topBar(page), 'Smart Scan');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    await shot(page, 'frame-en');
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

  test('a reload starts in the language the page stored since', async () => {
    const { page, done } = await open({ storage: { 'tidora.locale.v1': 'en' } });
    assert.deepEqual(await sidebar(page), SIDEBAR_EN);
    await page.evaluate(() => localStorage.setItem('tidora.locale.v1', 'zh-CN'));
    await page.reload();
    await page.waitForSelector('.app[data-frame-ready]');
    assert.deepEqual(await sidebar(page), SIDEBAR_ZH);
    await done();
  });

  for (const [why, answer, expected] of [
    ['"mas" hides Applications', { resolve: 'mas' }, SIDEBAR_ZH.filter(([id]) => id !== 'applications')],
    ['an unexpected flavour keeps every page', { resolve: 'enterprise' }, SIDEBAR_ZH],
    ['a failed flavour call keeps every page', { reject: { code: 'internal', message: 'x' } }, SIDEBAR_ZH],
  ]) {
    test(why, async () => {
      const { page, mock, done } = await open({ answers: { get_build_flavor: answer } });
      assert.deepEqual(await sidebar(page), expected);
      assert.equal((await mock.calls('get_build_flavor')).length, 1);
      await done();
    });
  }

  test('the frame listens for "tray:scan" only once the flavour is known', async () => {
    const { page, mock, done } = await open({
      queues: { get_build_flavor: [{ resolve: 'mas', hold: 'flavour' }] },
      ready: false,
    });
    await mock.waitForHeld('flavour');
    assert.equal(await page.$('.app[data-frame-ready]'), null);
    // Smart Scan listens for the menu-bar events on its own; the frame adds one of each once ready.
    const listens = async () => {
      const commands = await mock.commands();
      return ['tray:scan', 'tray:optimize'].map((e) => commands.filter((c) => c === `plugin:event|listen:${e}`).length);
    };
    const before = await listens();
    assert.deepEqual(await sidebar(page), SIDEBAR_ZH, 'the full set until the answer');
    await mock.release('flavour');
    await page.waitForSelector('.app[data-frame-ready]');
    assert.deepEqual(
      await sidebar(page),
      SIDEBAR_ZH.filter(([id]) => id !== 'applications'),
    );
    assert.deepEqual(await listens(), before.map((n) => n + 1));
    await done();
  });

  test('"tray:scan" brings Smart Scan back, whoever else listens for it', async () => {
    const { page, mock, done } = await open({ locale: 'en-US' });
    // Another subscriber of the same event, as a page may be.
    await page.evaluate(() => {
      const ipc = window.__TIDORA_IPC__;
      window.__seen = 0;
      const handler = ipc.register(() => (window.__seen += 1));
      return ipc.invoke('plugin:event|listen', { event: 'tray:scan', target: { kind: 'Any' }, handler });
    });
    await showPage(page, 'history');
    assert.equal(await topBar(page), 'History');
    assert.deepEqual(await shownPages(page), ['history']);
    await mock.emit('tray:scan');
    await page.waitForSelector('.nav-item.active[data-page="scan"]');
    assert.equal(await topBar(page), 'Smart Scan');
    assert.equal(await page.evaluate(() => window.__seen), 1);
    const listens = (await mock.calls('plugin:event|listen')).filter((args) => args.event === 'tray:scan');
    assert.ok(listens.length >= 2);
    assert.ok(listens.every((args) => args.target.kind === 'Any'));
    await done();
  });

  test('the drag regions move the window, but not from controls, text or anything a page draws', async () => {
    const { page, mock, done } = await open();
    const drags = async () => (await mock.calls('plugin:window|start_dragging')).length;
    await press(page, '.topbar');
    await eventually(drags, 1, 'empty top bar');
    await press(page, '.topbar-title', { x: 5 });
    await press(page, '.nav-item');
    await press(page, '.topbar', { button: 'right' });
    await press(page, '.brand-name', { x: 5 });
    await settled(page);
    assert.equal(await drags(), 1, 'title text, nav buttons, right button and the app name do not drag');
    await press(page, '.gutter');
    await press(page, '.sidebar', { x: 100, y: 480 });
    await press(page, '.content', { x: 5, y: 300 });
    await eventually(drags, 4, 'gutter, sidebar and the content background');

    // Rows as a page might draw them: neither an empty cell, nor a row's padding, nor a
    // wrapper without text starts a move.
    await page.evaluate(() => {
      const root = document.querySelector('[data-page-host="scan"] > .page');
      root.insertAdjacentHTML(
        'beforeend',
        '<div class="probe-list" style="padding:12px"><div class="probe-row" style="display:flex;height:40px;padding:0 40px">' +
          '<span class="probe-cell" style="width:120px"></span><span>name</span></div></div>',
      );
    });
    await press(page, '.probe-row', { x: 10 });
    await press(page, '.probe-cell', { x: 10 });
    await press(page, '.probe-list', { x: 3, y: 3 });
    await settled(page);
    assert.equal(await drags(), 4, 'nothing inside a page drags');
    const host = await page.locator('[data-page-host="scan"]').boundingBox();
    await press(page, '[data-page-host="scan"]', { x: 300, y: host.height - 4 });
    await eventually(drags, 5, 'the page host below its content does');
    await done();
  });

  test('a page is always shown from its top', async () => {
    const { page, done } = await open();
    const tall = (id) =>
      page.evaluate((host) => {
        document.querySelector(`[data-page-host="${host}"]`).style.minHeight = '3000px';
      }, id);
    await tall('history');
    await tall('settings');
    await showPage(page, 'history');
    await page.evaluate(() => (document.querySelector('.content').scrollTop = 1200));
    assert.equal(await page.evaluate(() => document.querySelector('.content').scrollTop), 1200);
    await showPage(page, 'settings');
    await eventually(() => page.evaluate(() => document.querySelector('.content').scrollTop), 0);
    await done();
  });

  for (const [lang, locale] of [
    ['zh', 'zh-CN'],
    ['en', 'en-US'],
  ]) {
    test(`every page fits the smallest window (${lang})`, async () => {
      const { page, done } = await open({ locale, viewport: MIN_WINDOW });
      for (const [id] of SIDEBAR_EN) {
        await showPage(page, id);
        await assertFits(page, id);
        await shot(page, `frame-${id}-${lang}-800x540`);
      }
      await done();
    });
  }
});
