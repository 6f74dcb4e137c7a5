// @vitest-environment happy-dom
import { useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BuildFlavor } from '../../flavor';
import { playSound } from '../../sound';
import { PREFS_KEY } from '../../storage';
import { deferred, envelope, FakeIpc } from '../../testing/fakeIpc';
import { mount, type Mounted } from '../../testing/mount';
import type { CacheCleanSummary, CacheItem, ScanProgress } from '../../types';
import { CachePage } from './CachePage';
import { cacheItem, cacheScan, folderRows, MB, prepareReply, report, STOPPED_DOCKER, summary } from './testFixtures';

vi.mock('../../sound', () => ({ playSound: vi.fn() }));

const ITEMS = [
  cacheItem('a', 'xcode', 'safe', 2 * MB),
  cacheItem('b', 'npm', 'low', 1 * MB),
  cacheItem('c', 'xcode', 'medium', 1 * MB, { default_select: false }),
  cacheItem('d', 'npm', 'safe', 3 * MB, { path: null }),
];

let page: Mounted | null = null;
let setActive: (active: boolean) => void = () => undefined;

function Host() {
  const [active, set] = useState(true);
  setActive = set;
  return <CachePage active={active} />;
}

function baseIpc(items: CacheItem[] = ITEMS): FakeIpc {
  const ipc = new FakeIpc();
  ipc.answers.scan_cache = () => envelope(cacheScan(items));
  ipc.answers.docker_inventory = () => envelope(STOPPED_DOCKER);
  ipc.answers.list_folder_access = () => folderRows();
  ipc.answers['plugin:notification|is_permission_granted'] = () => true;
  return ipc;
}

async function open(ipc = baseIpc(), flavor: BuildFlavor = 'developer_id'): Promise<Mounted> {
  page = mount(<Host />, { ipc, flavor });
  await page.settle();
  return page;
}

const $ = (selector: string) => page!.root.querySelector<HTMLElement>(selector);
const $$ = (selector: string) => [...page!.root.querySelectorAll<HTMLElement>(selector)];
const text = (selector: string) => $(selector)?.textContent ?? null;
const cleanButton = () => $('.cache-clean') as HTMLButtonElement;
const shownItems = () => $$('.cache-item').map((row) => row.dataset.item);
const checked = () => $$('.cache-item').filter((row) => row.querySelector('input')!.checked).map((row) => row.dataset.item);

async function click(target: HTMLElement | null) {
  expect(target).not.toBeNull();
  act(() => target!.click());
  await page!.settle();
}
const toggle = (id: string) => click($(`.cache-item[data-item="${id}"] input`));
const button = (label: string) => $$('button').find((b) => b.textContent === label) ?? null;
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const press = (key: string, mods: KeyboardEventInit = {}) =>
  act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key, metaKey: true, ...mods })));
const progress = (stage: string, state: 'running' | 'done', found = 0): ScanProgress => ({
  stage: `scanStage.${stage}`,
  state,
  item_count: 0,
  found_bytes: found,
});

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'],
  });
  vi.mocked(playSound).mockClear();
  localStorage.clear();
});
afterEach(() => {
  page?.unmount();
  page = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('scan progress', () => {
  it('is listened to before the scan starts and ended after it; stages, counts, bar and bytes come from the events', async () => {
    const ipc = baseIpc();
    const listening = ipc.defer<number>('plugin:event|listen');
    const scanning = ipc.defer('scan_cache');
    await open(ipc);
    expect(ipc.argsOf('scan_cache')).toHaveLength(0);
    listening.resolve(1);
    await page!.settle();
    expect(ipc.argsOf('scan_cache')).toHaveLength(1);
    expect(text('.scan-progress')).toContain('Scanning…');
    expect(($('.cache-rescan') as HTMLButtonElement).disabled).toBe(true);

    ipc.emit('cache-scan-progress', progress('npmCache', 'running'));
    ipc.emit('cache-scan-progress', progress('npmCache', 'done', 3 * MB));
    ipc.emit('cache-scan-progress', progress('trash', 'done'));
    ipc.emit('cache-scan-progress', progress('xcodeCache', 'running'));
    await page!.settle();
    expect(text('.scan-progress-stage')).toBe('Scanning: Xcode cache');
    expect(text('.scan-progress-count')).toBe('2/16 done');
    expect($('.scan-progress-bar')!.getAttribute('aria-valuenow')).toBe('13');
    expect(text('.scan-progress-found')).toBe('3.0 MB found');

    scanning.resolve(envelope(cacheScan(ITEMS)));
    await page!.settle();
    expect(ipc.subscriptions('cache-scan-progress')).toEqual({ listened: 1, unlistened: 1 });
    expect($('.scan-progress')).toBeNull();
    expect(text('.cache-total')).toBe('Reclaimable7.0 MB');
    expect(($('.cache-rescan') as HTMLButtonElement).disabled).toBe(false);
  });

  it('is ended when the scan fails, which keeps what the page had, and when the page goes away mid-scan', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const ipc = baseIpc();
    await open(ipc);
    ipc.queue('scan_cache', () => {
      throw { code: 'internal', message: 'boom' };
    });
    await click($('.cache-rescan'));
    expect(log).toHaveBeenCalledWith('缓存扫描失败', { code: 'internal', message: 'boom' });
    expect(ipc.subscriptions('cache-scan-progress')).toEqual({ listened: 2, unlistened: 2 });
    expect(shownItems()).toEqual(['a', 'c', 'b', 'd']);
    expect($('[role="alert"]')).toBeNull();

    ipc.defer('scan_cache');
    await click($('.cache-rescan'));
    expect(ipc.subscriptions('cache-scan-progress')).toEqual({ listened: 3, unlistened: 2 });
    const removed = vi.spyOn(window, 'removeEventListener');
    page!.unmount();
    page = null;
    expect(ipc.subscriptions('cache-scan-progress')).toEqual({ listened: 3, unlistened: 3 });
    expect(removed.mock.calls.map(([type]) => type)).toContain('keydown');
  });

  it.each(['older reply last', 'older reply first'])(
    'two overlapping scans: only the newest one counts events and is kept (%s)',
    async (order) => {
      const ipc = baseIpc();
      const first = ipc.defer('scan_cache');
      await open(ipc, 'mas');
      ipc.emit('cache-scan-progress', progress('npmCache', 'done', 5 * MB));
      await page!.settle();
      expect(text('.scan-progress-count')).toBe('1/16 done');

      // A folder grant starts a second scan while the first runs.
      const second = ipc.defer('scan_cache');
      ipc.answers.grant_folder_access = () => true;
      ipc.answers.list_folder_access = () => folderRows({ npm: '/home/u/.npm' });
      await click($('.access-row[data-key="npm"] .access-grant'));
      expect(ipc.argsOf('scan_cache')).toHaveLength(2);
      expect(text('.scan-progress-count')).toBe('0/16 done');
      ipc.emit('cache-scan-progress', progress('pnpmCache', 'done', MB));
      await page!.settle();
      expect([text('.scan-progress-count'), text('.scan-progress-found')]).toEqual(['1/16 done', '1.0 MB found']);

      const older = envelope(cacheScan([cacheItem('old', 'npm', 'safe', MB)]), 'a'.repeat(64));
      const newer = envelope(cacheScan([cacheItem('new', 'go', 'safe', MB)]), 'b'.repeat(64));
      if (order === 'older reply first') {
        first.resolve(older);
        await page!.settle();
        expect($('.scan-progress')).not.toBeNull();
        expect(shownItems()).toEqual([]);
        second.resolve(newer);
      } else {
        second.resolve(newer);
        await page!.settle();
        first.resolve(older);
      }
      await page!.settle();
      expect($('.scan-progress')).toBeNull();
      expect(shownItems()).toEqual(['new']);
      expect(ipc.subscriptions('cache-scan-progress')).toEqual({ listened: 2, unlistened: 2 });
    },
  );
});

describe('selection and filter', () => {
  it('selects the default items and counts each filter', async () => {
    await open();
    expect(checked()).toEqual(['a', 'd']);
    expect($$('.cache-filter-btn').map((b) => b.textContent)).toEqual(['All4', 'Safe to Clean2', 'Check First2']);
    expect(text('.cache-clean')).toBe('Clean 5.0 MB (2)');
  });

  it('follows Command-1/2/3 while shown, not with Control or Option, and not while another page is shown', async () => {
    await open();
    press('2');
    await page!.settle();
    expect(shownItems()).toEqual(['a', 'd']);
    press('3', { ctrlKey: true });
    press('3', { altKey: true });
    press('3', { metaKey: false });
    await page!.settle();
    expect(shownItems()).toEqual(['a', 'd']);
    press('3');
    await page!.settle();
    // Groups follow the filtered list: the npm item comes first now.
    expect(shownItems()).toEqual(['b', 'c']);
    expect($('.cache-filter-btn[data-filter="check"]')!.getAttribute('aria-pressed')).toBe('true');

    act(() => setActive(false));
    press('1');
    await page!.settle();
    expect(shownItems()).toEqual(['b', 'c']);
    act(() => setActive(true));
    press('1');
    await page!.settle();
    expect(shownItems()).toEqual(['a', 'c', 'b', 'd']);
  });

  it('groups in the order of their first items; a group with a "medium" item is not hatched', async () => {
    await open();
    expect($$('.cache-group').map((g) => [g.dataset.category, g.querySelector('.cache-group-head')!.className])).toEqual([
      ['xcode', 'cache-group-head'],
      ['npm', 'cache-group-head reclaimable'],
    ]);
    expect(text('.cache-group[data-category="xcode"] .cache-group-count')).toBe('2 items · 3.0 MB');
    expect(text('.cache-item[data-item="c"] .chip')).toBe('Caution');
    expect($('.cache-item[data-item="d"] .cache-item-path')).toBeNull();
    expect(text('.cache-item[data-item="a"] .cache-item-path')).toBe('~/a');
  });
});

describe('clean button and prepare', () => {
  it('is disabled with nothing selected, or a selected total of 0, and sends the keys in list order', async () => {
    await open(baseIpc([...ITEMS, cacheItem('z', 'go', 'low', 0, { default_select: false })]));
    await toggle('a');
    await toggle('d');
    expect([text('.cache-clean'), cleanButton().disabled]).toEqual(['Clean 0 B (0)', true]);
    await toggle('z');
    expect([text('.cache-clean'), cleanButton().disabled]).toEqual(['Clean 0 B (1)', true]);
    await toggle('z');
    await toggle('d');
    await toggle('b');
    await toggle('a');
    expect(cleanButton().disabled).toBe(false);
    await click(cleanButton());
    expect(page!.ipc.argsOf('prepare_operation')).toEqual([
      { request: { type: 'cache', snapshot_id: 'f'.repeat(64), item_keys: ['key-a', 'key-b', 'key-d'] } },
    ]);
  });

  it('says it is measuring while preparing, then opens the confirmation', async () => {
    const ipc = baseIpc();
    const preparing = ipc.defer('prepare_operation');
    await open(ipc);
    expect(text('.cache-hint')).toBe('This action cannot be undone');
    await click(cleanButton());
    expect([text('.cache-clean'), cleanButton().disabled]).toEqual(['Measuring…', true]);
    expect(text('.cache-hint')).toMatch(/^Measuring actual reclaimable space/);
    preparing.resolve(prepareReply());
    await page!.settle();
    expect(text('[role="dialog"] .modal-title')).toBe('Confirm this cleanup');
    await click(button('Cancel'));
    expect($('[role="dialog"]')).toBeNull();
    expect(ipc.argsOf('execute_operation')).toEqual([]);
  });

  it('shows a failed prepare with its kind and scans again', async () => {
    const ipc = baseIpc();
    await open(ipc);
    ipc.queue('prepare_operation', () => {
      throw { code: 'selection_missing', message: '选择项不存在' };
    });
    await click(cleanButton());
    expect(text('[role="alert"]')).toBe(
      'The operation expired or the snapshot was refreshed — rescan and try again: A selected item is no longer in the scan — rescan',
    );
    expect(ipc.argsOf('scan_cache')).toHaveLength(2);
  });
});

describe('clean-up', () => {
  async function startClean(ipc: FakeIpc, beforeConfirm: () => void = () => undefined) {
    ipc.answers.prepare_operation = () => prepareReply();
    await open(ipc);
    await click(cleanButton());
    beforeConfirm();
    await click(button('Run it'));
  }
  const shownPercent = () => text('.cache-cleaning .cache-figure-value');

  it('climbs to 92 % while the reply is held, then shows 100 % and stops its timer', async () => {
    const ipc = baseIpc();
    const executing = ipc.defer('execute_operation');
    await startClean(ipc);
    expect($('[role="dialog"]')).toBeNull();
    expect(ipc.argsOf('execute_operation')).toEqual([{ operationId: 'o'.repeat(64) }]);
    expect(playSound).toHaveBeenCalledWith('start');
    expect(shownPercent()).toBe('8%');
    expect(text('.cache-cleaning .cache-figure-note')).toBe('Cleaning 2 items, reclaiming up to 5.0 MB');
    expect(cleanButton().disabled).toBe(true);
    expect($$('.cache-item input').every((box) => (box as HTMLInputElement).disabled)).toBe(true);
    await advance(180);
    expect(shownPercent()).toBe('14%');
    await advance(60_000);
    expect(shownPercent()).toBe('92%');

    executing.resolve({ kind: 'cache', value: summary([report('a', true)], 4 * MB) });
    await page!.settle();
    expect($('.cache-cleaning')).toBeNull();
    expect($('.cache-released .cache-bar')!.getAttribute('aria-valuenow')).toBe('100');
    expect($$('.cache-item input').some((box) => (box as HTMLInputElement).disabled)).toBe(false);
    await advance(2000);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ['a failure', () => Promise.reject({ code: 'delete_failed', message: 'x', params: [['reason', 'busy']] })],
    ['a reply of another kind', () => Promise.resolve({ kind: 'docker', value: {} })],
  ])('stops its timer after %s', async (why, answer) => {
    const ipc = baseIpc();
    ipc.queue('execute_operation', answer);
    await startClean(ipc);
    expect(vi.getTimerCount()).toBe(0);
    expect($('.cache-cleaning')).toBeNull();
    if (why === 'a failure') {
      expect(text('[role="alert"]')).toBe('Action failed: Deletion failed: busy');
      expect(vi.mocked(playSound).mock.calls).toEqual([['start'], ['failure']]);
      expect(ipc.argsOf('scan_cache')).toHaveLength(2);
    } else {
      expect($('.cache-result')).toBeNull();
      expect(vi.mocked(playSound).mock.calls).toEqual([['start']]);
    }
  });

  it('stops its timer when the page goes away', async () => {
    const ipc = baseIpc();
    const executing = ipc.defer('execute_operation');
    await startClean(ipc);
    expect(vi.getTimerCount()).toBeGreaterThan(0);
    page!.unmount();
    page = null;
    expect(vi.getTimerCount()).toBe(0);
    executing.resolve({ kind: 'cache', value: summary([report('a', true)], MB) });
    await Promise.resolve();
    expect(vi.mocked(playSound).mock.calls).toEqual([['start']]);
  });

  const cases: Array<{
    name: string;
    result: CacheCleanSummary;
    label: string;
    value: string;
    banner: string;
    counts: string;
    notified: string;
    sound: string;
    flash: boolean;
    failed: string[][];
  }> = [
    {
      name: 'measured',
      result: summary([report('a', true), report('d', true)], 3 * MB),
      label: 'Freed',
      value: '3.0 MB',
      banner: 'Cleanup complete — freed 3.0 MB',
      counts: '2 succeeded',
      notified: 'Freed 3.0 MB across 2 items',
      sound: 'success',
      flash: true,
      failed: [],
    },
    {
      name: 'not measured',
      result: summary([report('a', true), report('d', true)], null),
      label: 'Deleted (space freed unmeasured)',
      value: '2.0 MB',
      banner: 'Cleanup complete — deleted 2.0 MB (space freed unmeasured)',
      counts: '2 succeeded',
      notified: 'Cleaned 2 items; freed space could not be measured',
      sound: 'success',
      flash: true,
      failed: [],
    },
    {
      name: 'every item failed',
      result: summary([report('Foo', false), report('Bar', false, { error: null, duration_ms: 1500 })], null),
      label: 'Deleted (space freed unmeasured)',
      value: '0 B',
      banner: 'Cleanup complete — deleted 0 B (space freed unmeasured)',
      counts: '0 succeeded · 2 failed',
      notified: 'Cleaned 0 items; freed space could not be measured',
      sound: 'failure',
      flash: false,
      failed: [
        ['Foo cache', 'Deletion failed: busy', '850ms'],
        ['Bar cache', '', '1.5s'],
      ],
    },
  ];

  it.each(cases)('result: $name', async (c) => {
    const ipc = baseIpc();
    // A notification service that never answers holds nothing.
    ipc.answers['plugin:notification|notify'] = () => new Promise(() => undefined);
    ipc.queue('execute_operation', () => ({ kind: 'cache', value: c.result }));
    let rescan = deferred<unknown>();
    await startClean(ipc, () => (rescan = ipc.defer('scan_cache')));
    expect(text('.cache-released .cache-figure-label')).toBe(c.label);
    if (c.name === 'measured') expect(text('.cache-released .cache-figure-value')).toBe('0 B');
    await advance(16);
    expect($('.success-flash') !== null).toBe(c.flash);
    if (c.name === 'measured') {
      await advance(500);
      expect(text('.cache-released .cache-figure-value')).not.toBe('0 B');
      await advance(600);
    }
    expect(text('.cache-released .cache-figure-value')).toBe(c.value);
    expect(text('.cache-released .cache-figure-note')).toBe(
      `${c.result.success_count} succeeded, ${c.result.fail_count} failed`,
    );
    expect(text('.cache-result-line')).toBe(c.banner + c.counts);
    expect(
      $$('.cache-failed-item').map((li) => [...li.children].map((span) => span.textContent)),
    ).toEqual(c.failed);
    expect(ipc.argsOf('plugin:notification|notify')).toEqual([
      { options: { title: 'Tidora cleanup complete', body: c.notified } },
    ]);
    expect(vi.mocked(playSound).mock.calls).toEqual([['start'], [c.sound]]);

    // The result stays through the rescan that follows the clean-up.
    expect($('.scan-progress')).not.toBeNull();
    rescan.resolve(envelope(cacheScan(ITEMS.slice(1))));
    await page!.settle();
    expect($('.scan-progress')).toBeNull();
    expect(text('.cache-result-line')).toBe(c.banner + c.counts);
  });

  it('sends no notification when the preference is off', async () => {
    localStorage.setItem(PREFS_KEY, '{"notifyOnCleanComplete":false}');
    const ipc = baseIpc();
    ipc.queue('execute_operation', () => ({ kind: 'cache', value: summary([report('a', true)], MB) }));
    await startClean(ipc);
    expect(text('.cache-released .cache-figure-label')).toBe('Freed');
    expect(ipc.argsOf('plugin:notification|notify')).toEqual([]);
  });
});

describe('nothing to clean', () => {
  it.each([
    ['the full build', 'developer_id', {}, 'No caches to clean. Your Mac is spotless.'],
    ['the store build without a granted folder', 'mas', {}, 'No folder has been authorized yet'],
    ['the store build with a granted folder', 'mas', { npm: '/home/u/.npm' }, 'We checked the folders you authorized'],
  ] as const)('%s', async (_why, flavor, granted, expected) => {
    const ipc = baseIpc([]);
    ipc.answers.list_folder_access = () => folderRows(granted);
    await open(ipc, flavor);
    expect(text('.cache-empty')).toMatch(new RegExp(`^${expected}`));
    expect(text('.cache-title')).toBe(flavor === 'mas' ? 'Authorized Caches' : 'Cache Cleanup');
    expect($('.docker-panel') !== null).toBe(flavor !== 'mas');
    expect($('.access-card') !== null).toBe(flavor === 'mas');
  });
});
