// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest';
import { FakeIpc, type Deferred } from '../../testing/fakeIpc';
import { mount, type Mounted } from '../../testing/mount';
import type { HistoryEntry } from '../../types';
import { HistoryPage } from './HistoryPage';
import { historyRow } from './testing';

let page: Mounted | null = null;

afterEach(() => {
  page?.unmount();
  page = null;
});

function open(active: boolean, ipc = new FakeIpc()) {
  page = mount(<HistoryPage active={active} />, { ipc });
  return page;
}

/** Shows or hides the mounted page, as the frame does. */
async function setActive(active: boolean) {
  page!.rerender(<HistoryPage active={active} />);
  await page!.settle();
}

const $$ = (selector: string) => [...page!.root.querySelectorAll(selector)];
const titles = () => $$('.history-title').map((el) => el.textContent);
const text = (selector: string) => page!.root.querySelector(selector)?.textContent ?? null;

describe('history page', () => {
  it('reads nothing while hidden, and reads 300 rows each time it is shown', async () => {
    const ipc = new FakeIpc();
    ipc.answers.get_history = () => [historyRow()];
    open(false, ipc);
    await page!.settle();
    expect(ipc.argsOf('get_history')).toEqual([]);
    await setActive(true);
    await setActive(false);
    await setActive(true);
    expect(ipc.argsOf('get_history')).toEqual([{ limit: 300 }, { limit: 300 }]);
  });

  it('shows "Loading..." meanwhile, then the rows newest first as the reply orders them', async () => {
    const ipc = new FakeIpc();
    const reply = ipc.defer<HistoryEntry[]>('get_history');
    open(true, ipc);
    await page!.settle();
    expect(text('.history-loading')).toBe('Loading...');
    expect(page!.root.querySelector('.history-empty')).toBeNull();
    reply.resolve([
      historyRow({ id: 9, operation: 'docker', item_count: 1, timestamp: new Date().toISOString() }),
      historyRow({ id: 8, operation: 'process', item_count: 3, success: false, ok_count: 2, fail_count: 1 }),
      historyRow({ id: 7, operation: 'defrag', target: '<img src=x onerror=alert(1)>', item_count: 0, detail: '' }),
    ]);
    await page!.settle();
    expect(page!.root.querySelector('.history-loading')).toBeNull();
    expect(titles()).toEqual(['1 Docker item', '3 processes', '<img src=x onerror=alert(1)>']);
    expect(page!.root.querySelector('.history-row img')).toBeNull();
    expect($$('.history-row').map((row) => [row.classList.contains('is-failed'), !!row.querySelector('.history-check svg')])).toEqual([
      [false, true],
      [true, false],
      [false, true],
    ]);
    expect(text('.history-time')).toBe('just now');
  });

  it('says so when there are no rows', async () => {
    const ipc = new FakeIpc();
    ipc.answers.get_history = () => [];
    open(true, ipc);
    await page!.settle();
    expect(text('.history-empty')).toBe('Nothing has been done yet.');
  });

  it('keeps the rows when a read fails', async () => {
    const ipc = new FakeIpc();
    ipc.queue(
      'get_history',
      () => [historyRow({ id: 1 })],
      () => {
        throw { code: 'internal', message: 'database is locked' };
      },
    );
    open(true, ipc);
    await page!.settle();
    await setActive(false);
    await setActive(true);
    expect(titles()).toEqual(['2 cache items']);
    expect(page!.root.querySelector('.history-loading')).toBeNull();
  });

  it('lets no older reply replace a newer one when the page is shown again quickly', async () => {
    const ipc = new FakeIpc();
    const replies: Array<Deferred<HistoryEntry[]>> = [ipc.defer('get_history'), ipc.defer('get_history')];
    open(true, ipc);
    await page!.settle();
    await setActive(false);
    await setActive(true);
    replies[1].resolve([historyRow({ id: 2, operation: 'uninstall', item_count: 1 })]);
    await page!.settle();
    replies[0].resolve([historyRow({ id: 1 })]);
    await page!.settle();
    expect(titles()).toEqual(['1 app']);
    expect(page!.root.querySelector('.history-loading')).toBeNull();
  });
});
