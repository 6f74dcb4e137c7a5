// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { envelope, FakeIpc, type Deferred } from '../../testing/fakeIpc';
import { mount, type Mounted } from '../../testing/mount';
import type { BuildFlavor } from '../../flavor';
import type { InstalledApp, PrepareReply, ResidueBatchEntry, UninstallResult } from '../../types';
import { UninstallerPage } from './UninstallerPage';
import { installedApp as app, residueItem as item } from './testing';

const APP_SNAPSHOT = 'a'.repeat(64);
const RESIDUE_SNAPSHOT = 'b'.repeat(64);

const APPS = [
  app('Foo', { bundle_size_bytes: 3 * 1024 * 1024, is_running: true }),
  app('Bar', { bundle_size_bytes: 1024 * 1024, estimated_residue_bytes: 512 * 1024, is_running: true }),
  app('Safari', { bundle_id: 'com.apple.Safari', is_system: true }),
  app('NoId', { bundle_id: '' }),
];

const RESIDUES: ResidueBatchEntry[] = [
  {
    app_key: 'key-Foo',
    residue: {
      bundle_id: 'com.example.foo',
      app_name: 'Foo',
      items: [
        item('/h/Library/Caches/com.example.foo', 'Caches', 1024 * 1024),
        item('/h/Library/Preferences/com.example.foo.plist', 'Preferences', 512 * 1024, { selected: false }),
        item('/h/.vscode/extensions', 'VS Code 专属数据', 2 * 1024 * 1024, { is_dev_tool: true }),
      ],
      total_bytes: 3.5 * 1024 * 1024,
      scan_complete: true,
    },
  },
  {
    app_key: 'key-Bar',
    residue: {
      bundle_id: 'com.example.bar',
      app_name: 'Bar',
      items: [
        item('/h/Library/Caches/bar', 'Caches', 1),
        item('/h/Library/Logs/bar', 'Logs', 1),
        item('/h/Library/WebKit/bar', 'WebKit', 1),
        item('/h/Library/HTTPStorages/bar', 'HTTPStorages', 1),
      ],
      total_bytes: 4,
      scan_complete: false,
    },
  },
];

const PLAN: PrepareReply = {
  operation_id: 'c'.repeat(64),
  kind: 'uninstall',
  expires_at_ms: Date.now() + 600_000,
  item_count: 5,
  estimated_bytes: 4 * 1024 * 1024,
  summary_key: 'opSummary.uninstall',
  summary_params: [
    ['apps', '2'],
    ['residues', '3'],
    ['size', '4.0 MB'],
  ],
};

let page: Mounted | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
  vi.useRealTimers();
});

function start(options: { flavor?: BuildFlavor; active?: boolean; ipc?: FakeIpc; apps?: InstalledApp[] } = {}) {
  const ipc = options.ipc ?? new FakeIpc();
  ipc.answers.scan_installed_apps = () => envelope(options.apps ?? APPS, APP_SNAPSHOT);
  ipc.answers.scan_app_residues_batch = () => envelope(RESIDUES, RESIDUE_SNAPSHOT);
  ipc.answers.check_app_running = () => false;
  ipc.answers.prepare_operation = () => PLAN;
  page = mount(<UninstallerPage active={options.active ?? true} />, { flavor: options.flavor, ipc });
  return page;
}

const root = () => page!.root;
const text = () => root().textContent ?? '';
const rows = () => [...root().querySelectorAll<HTMLElement>('.app-row:not(.app-row-placeholder)')];
const rowOf = (name: string) => rows().find((r) => r.querySelector('.app-name')?.textContent === name)!;
const button = (selector: string) => root().querySelector<HTMLButtonElement>(selector)!;
const click = async (el: Element) => {
  act(() => (el as HTMLElement).click());
  await page!.settle();
};

async function selectAndScan(names = ['Foo', 'Bar']) {
  for (const name of names) await click(rowOf(name));
  await click(button('[data-action="scan-leftovers"]'));
}

/** Loads the page, lets the test change what the bridge answers, then selects Foo and Bar and scans. */
async function toLeftovers(setup: (ipc: FakeIpc) => void = () => undefined): Promise<FakeIpc> {
  const ipc = new FakeIpc();
  await start({ ipc }).settle();
  setup(ipc);
  await selectAndScan();
  return ipc;
}

const pressUninstall = () => click(button('[data-action="uninstall"]'));

describe('Uninstaller list', () => {
  it('shows five placeholder rows while nothing is known, then the applications in reply order', async () => {
    const ipc = new FakeIpc();
    const reply = ipc.defer('scan_installed_apps');
    start({ ipc });
    expect(root().querySelectorAll('.app-row-placeholder')).toHaveLength(5);
    expect(text()).toContain('Scanning installed apps…');
    reply.resolve(envelope(APPS, APP_SNAPSHOT));
    await page!.settle();
    expect(root().querySelectorAll('.app-row-placeholder')).toHaveLength(0);
    expect(rows().map((r) => r.querySelector('.app-name')!.textContent)).toEqual(['Foo', 'Bar', 'NoId']);
    expect(rowOf('NoId').querySelector('.app-id')!.textContent).toBe('/home/u/Applications/NoId.app');
    expect(rowOf('Foo').querySelector('.app-running')).not.toBeNull();
    expect(text()).not.toContain('Scanning installed apps…');
  });

  it('hides system applications until the switch is turned off; they take no box and no click', async () => {
    await start().settle();
    const hide = root().querySelector<HTMLInputElement>('.uninstaller-switch input')!;
    expect(hide.checked).toBe(true);
    await click(hide);
    const safari = rowOf('Safari');
    expect(safari.textContent).toContain('Core system app, not recommended to uninstall');
    expect(safari.querySelector('input')).toBeNull();
    await click(safari);
    expect(root().querySelector('.uninstaller-foot')).toBeNull();
  });

  it('searches names and bundle identifiers; shows the empty text when nothing matches', async () => {
    await start().settle();
    const search = root().querySelector<HTMLInputElement>('input[type="search"]')!;
    const type = async (value: string) => {
      act(() => {
        search.value = value;
        search.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await page!.settle();
    };
    await type('  EXAMPLE.BAR ');
    expect(rows().map((r) => r.querySelector('.app-name')!.textContent)).toEqual(['Bar']);
    await type('zzz');
    expect(rows()).toHaveLength(0);
    expect(text()).toContain('No apps found.');
  });

  it('toggles a row by a click anywhere on it or on its box, and estimates bundles with their leftovers', async () => {
    await start().settle();
    await click(rowOf('Foo'));
    await click(rowOf('Bar').querySelector('input')!);
    expect(text()).toContain('2 apps selected');
    expect(text()).toContain('Estimated free 4.5 MB');
    await click(rowOf('Foo'));
    expect(text()).toContain('1 app selected');
    expect(text()).toContain('Estimated free 1.5 MB');
  });

  it('the store build shows the notice and offers no selection', async () => {
    await start({ flavor: 'mas' }).settle();
    expect(text()).toContain('cannot remove apps');
    expect(root().querySelectorAll('.app-row input')).toHaveLength(0);
    await click(rowOf('Foo'));
    expect(root().querySelector('.uninstaller-foot')).toBeNull();
  });

  it('shows a failed load with the "failed" wording, whatever the code', async () => {
    const ipc = new FakeIpc();
    ipc.queue('scan_installed_apps', () => {
      throw { code: 'snapshot_stale', message: '快照不存在或已失效' };
    });
    await start({ ipc }).settle();
    expect(root().querySelector('[role="alert"]')!.textContent).toBe('Action failed: The scan has expired — rescan');
  });
});

describe('Uninstaller leftovers', () => {
  it('counts the scan per finished application against the number selected, then lists the leftovers', async () => {
    let reply!: Deferred<unknown>;
    const ipc = await toLeftovers((ipc) => {
      reply = ipc.defer('scan_app_residues_batch');
    });
    expect(ipc.argsOf('scan_app_residues_batch')).toEqual([{ appSnapshotId: APP_SNAPSHOT, appKeys: ['key-Foo', 'key-Bar'] }]);
    expect(text()).toContain('0/2 done');
    act(() => ipc.emit('residue-scan-progress', { stage: 'Foo', state: 'done', item_count: 3, found_bytes: 3.5 * 1024 * 1024 }));
    expect(text()).toContain('Scanning: Foo');
    expect(text()).toContain('1/2 done');
    expect(text()).toContain('3.5 MB found');
    reply.resolve(envelope(RESIDUES, RESIDUE_SNAPSHOT));
    await page!.settle();
    expect(ipc.subscriptions('residue-scan-progress')).toEqual({ listened: 1, unlistened: 1 });
    expect(text()).not.toContain('done');
    const paths = [...root().querySelectorAll('.residue-path')].map((p) => p.textContent);
    expect(paths).toEqual([
      '/h/Library/Caches/com.example.foo',
      '/h/Library/Preferences/com.example.foo.plist',
      '/h/.vscode/extensions',
    ]);
    expect(text()).toContain('Developer tool data');
    expect(text()).toContain('The leftover scan did not finish');
    // Bar has four groups: closed until opened, one at a time.
    const bar = root().querySelector('[data-app-key="key-Bar"]')!;
    const toggles = [...bar.querySelectorAll<HTMLButtonElement>('.residue-group-toggle')];
    expect(toggles.map((b) => b.getAttribute('aria-expanded'))).toEqual(['false', 'false', 'false', 'false']);
    await click(toggles[1]);
    expect([...bar.querySelectorAll('.residue-path')].map((p) => p.textContent)).toEqual(['/h/Library/Logs/bar']);
    expect(root().querySelector('[data-app-key="key-Foo"] .residue-group-toggle')).toBeNull();
  });

  it('a page torn down during the scan ends its subscription and ignores the late reply', async () => {
    let reply!: Deferred<unknown>;
    const ipc = await toLeftovers((ipc) => {
      reply = ipc.defer('scan_app_residues_batch');
    });
    expect(ipc.subscriptions('residue-scan-progress')).toEqual({ listened: 1, unlistened: 0 });
    page!.unmount();
    page = null;
    await Promise.resolve();
    expect(ipc.subscriptions('residue-scan-progress')).toEqual({ listened: 1, unlistened: 1 });
    reply.resolve(envelope(RESIDUES, RESIDUE_SNAPSHOT));
    await new Promise((ok) => setTimeout(ok, 0));
    expect(ipc.subscriptions('residue-scan-progress').unlistened).toBe(1);
  });

  it('selects and clears every item, and totals the bundles with the chosen leftovers', async () => {
    await start().settle();
    await selectAndScan();
    const total = () => root().querySelector('.uninstaller-total strong')!.textContent;
    const selectAll = button('[data-action="select-all"]');
    // Pre-selected as the scan said: one Foo item is off.
    expect(selectAll.textContent).toBe('Select all');
    expect(total()).toBe('7.0 MB');
    await click(selectAll);
    expect(selectAll.textContent).toBe('Deselect all');
    expect(total()).toBe('7.5 MB');
    await click(selectAll);
    expect(selectAll.textContent).toBe('Select all');
    expect(total()).toBe('4.0 MB');
    expect([...root().querySelectorAll<HTMLInputElement>('.residue-item input')].some((i) => i.checked)).toBe(false);
  });

  it('a failed leftover scan returns to the list with the "failed" wording and loads it again', async () => {
    const ipc = await toLeftovers((ipc) => {
      ipc.queue('scan_app_residues_batch', () => {
        throw { code: 'snapshot_stale', message: '快照不存在或已失效' };
      });
      ipc.queue('scan_installed_apps', () => envelope(APPS.map((a) => ({ ...a, selection_key: `new-${a.name}` })), 'd'.repeat(64)));
    });
    expect(root().querySelector('.app-list')).not.toBeNull();
    expect(root().querySelector('[role="alert"]')!.textContent).toBe('Action failed: The scan has expired — rescan');
    expect(ipc.argsOf('scan_installed_apps')).toHaveLength(2);
    expect(ipc.subscriptions('residue-scan-progress')).toEqual({ listened: 1, unlistened: 1 });
    // The choice survives the new keys, so trying again needs no new selection.
    expect(text()).toContain('2 apps selected');
    await click(button('[data-action="scan-leftovers"]'));
    expect(ipc.argsOf('scan_app_residues_batch')[1]).toEqual({ appSnapshotId: 'd'.repeat(64), appKeys: ['new-Foo', 'new-Bar'] });
  });

  it('"Back" returns to the list and keeps the selection', async () => {
    await start().settle();
    await selectAndScan();
    await click(button('[data-action="back"]'));
    expect(text()).toContain('2 apps selected');
    expect(rowOf('Foo').classList.contains('selected')).toBe(true);
  });
});

describe('Uninstaller running check and removal', () => {
  const runningLabel = () => root().querySelector('.running-action-label')?.textContent;

  it('stops at the first selected application that still runs and counts down 5 → 0, one step a second', async () => {
    vi.useFakeTimers();
    const ipc = await toLeftovers();
    ipc.answers.check_app_running = ({ bundlePath }) => bundlePath === '/home/u/Applications/Bar.app';
    await pressUninstall();
    expect(ipc.argsOf('check_app_running').map((a) => a.bundlePath)).toEqual([
      '/home/u/Applications/Foo.app',
      '/home/u/Applications/Bar.app',
    ]);
    expect(ipc.argsOf('prepare_operation')).toHaveLength(0);
    const dialog = root().querySelector('.running-dialog')!;
    expect(dialog.querySelector('.running-message')!.textContent).toBe('Bar running');
    for (const left of [5, 4, 3, 2, 1]) {
      expect(runningLabel()).toBe('Quit and uninstall');
      expect(root().querySelector('.running-countdown')!.textContent).toBe(`${left}s`);
      await act(async () => void (await vi.advanceTimersByTimeAsync(1000)));
    }
    expect(runningLabel()).toBe('Force quit and uninstall');
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ['cancel', () => [...root().querySelectorAll<HTMLButtonElement>('.running-dialog .btn')].find((b) => b.textContent === 'Cancel')!],
    ['a click on the background', () => root().querySelector<HTMLElement>('.modal-backdrop')!],
  ])('%s returns to the leftovers and stops the countdown', async (_why, target) => {
    vi.useFakeTimers();
    const ipc = await toLeftovers();
    ipc.answers.check_app_running = () => true;
    await pressUninstall();
    expect(vi.getTimerCount()).toBe(1);
    await click(target());
    expect(root().querySelector('.running-dialog')).toBeNull();
    expect(root().querySelector('.residue-app')).not.toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('the countdown ends with the page', async () => {
    vi.useFakeTimers();
    const ipc = await toLeftovers();
    ipc.answers.check_app_running = () => true;
    await pressUninstall();
    expect(vi.getTimerCount()).toBe(1);
    page!.unmount();
    page = null;
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ['from the running dialog', true],
    ['when nothing runs', false],
  ])('prepares the exact request %s', async (_why, quitRunning) => {
    vi.useFakeTimers();
    const ipc = await toLeftovers();
    ipc.answers.check_app_running = () => quitRunning;
    await pressUninstall();
    if (quitRunning) await click(root().querySelector('.running-action')!);
    expect(vi.getTimerCount()).toBe(0);
    expect(ipc.argsOf('prepare_operation')).toEqual([
      {
        request: {
          type: 'uninstall',
          app_snapshot_id: APP_SNAPSHOT,
          residue_snapshot_id: RESIDUE_SNAPSHOT,
          app_keys: ['key-Foo', 'key-Bar'],
          residue_keys: [
            'r-/h/Library/Caches/com.example.foo',
            'r-/h/.vscode/extensions',
            'r-/h/Library/Caches/bar',
            'r-/h/Library/Logs/bar',
            'r-/h/Library/WebKit/bar',
            'r-/h/Library/HTTPStorages/bar',
          ],
          quit_running: quitRunning,
        },
      },
    ]);
    const dialog = root().querySelector('.confirm-dialog')!;
    expect(dialog.textContent).toContain('Ready to uninstall 2 apps and 3 leftover items, reclaiming about 4.0 MB');
    expect([...dialog.querySelectorAll('.btn')].map((b) => b.textContent)).toEqual(['Cancel', 'Run it']);
  });

  it('a failed prepare returns to the leftovers with its wording and loads the list again', async () => {
    const ipc = await toLeftovers();
    ipc.answers.prepare_operation = () => {
      throw { code: 'system_app_cannot_uninstall', message: '系统核心应用不能卸载' };
    };
    await pressUninstall();
    expect(root().querySelector('.residue-app')).not.toBeNull();
    expect(root().querySelector('[role="alert"]')!.textContent).toBe('Action failed: System apps cannot be uninstalled');
    expect(ipc.argsOf('scan_installed_apps')).toHaveLength(2);
  });

  it('executes after the confirmation and shows what moved, what failed and each failed quit', async () => {
    const results: UninstallResult[] = [
      {
        app_name: 'Foo',
        bundle_id: 'com.example.foo',
        trashed_bytes: 3 * 1024 * 1024,
        reclaimed_bytes: null,
        moved_count: 2,
        failed_count: 1,
        details: [
          { path: '/home/u/Applications/Foo.app', success: true, error: null, size_bytes: 3 * 1024 * 1024 },
          {
            path: '/h/.vscode/extensions',
            success: false,
            error: { code: 'move_to_trash_failed', message: '移动失败: Permission denied', params: [['reason', 'Permission denied']] },
            size_bytes: 0,
          },
        ],
        quit_error: { code: 'kill_failed', message: '失败', params: [['reason', 'EPERM']] },
      },
      {
        app_name: 'Bar',
        bundle_id: 'com.example.bar',
        trashed_bytes: 1024 * 1024,
        reclaimed_bytes: null,
        moved_count: 5,
        failed_count: 0,
        details: [],
        quit_error: null,
      },
    ];
    const ipc = await toLeftovers();
    const execution = ipc.defer('execute_operation');
    await pressUninstall();
    await click(root().querySelector('.confirm-dialog .btn-danger')!);
    expect(ipc.argsOf('execute_operation')).toEqual([{ operationId: PLAN.operation_id }]);
    expect(root().querySelector('.confirm-dialog')).toBeNull();
    expect(text()).toBe('Uninstalling…');
    execution.resolve({ kind: 'uninstall', value: results });
    await page!.settle();
    const done = root().querySelector('.uninstall-done')!.textContent;
    expect(done).toContain('Uninstall complete');
    expect(done).toContain('4.0 MB');
    expect(done).toContain('Moved to Trash — not yet freed');
    expect(done).toContain('7 files cleaned');
    expect(done).toContain('1 file failed');
    expect(root().querySelector('.uninstall-quit-failed')!.textContent).toBe(
      'Foo The app was removed, but quitting it failed: Failed: EPERM',
    );
    expect(root().querySelector('.uninstall-failed-paths')!.textContent).toBe(
      '/h/.vscode/extensions' + 'Moving the item to the Trash failed: Permission denied',
    );
    // Back starts over: an empty selection and a fresh list.
    await click(button('[data-action="back"]'));
    expect(ipc.argsOf('scan_installed_apps')).toHaveLength(2);
    expect(root().querySelector('.app-list')).not.toBeNull();
    expect(root().querySelector('.uninstaller-foot')).toBeNull();
  });

  it('a reply of another kind ends in the done view with nothing moved', async () => {
    const ipc = await toLeftovers();
    ipc.answers.execute_operation = () => ({ kind: 'cache', value: {} });
    await pressUninstall();
    await click(root().querySelector('.confirm-dialog .btn-danger')!);
    expect(text()).toContain('Uninstall complete');
    expect(text()).toContain('0 files cleaned');
    expect(root().querySelector('.uninstall-failed-paths')).toBeNull();
  });

  it('a failed execution returns to the leftovers with its wording and loads the list again', async () => {
    const ipc = await toLeftovers();
    ipc.answers.execute_operation = () => {
      throw { code: 'app_gone', message: '应用 Foo 已不存在，请重新扫描', params: [['app', 'Foo']] };
    };
    await pressUninstall();
    await click(root().querySelector('.confirm-dialog .btn-danger')!);
    expect(root().querySelector('.residue-app')).not.toBeNull();
    expect(root().querySelector('[role="alert"]')!.textContent).toBe(
      'The operation expired or the snapshot was refreshed — rescan and try again: The app Foo no longer exists — rescan',
    );
    expect(ipc.argsOf('scan_installed_apps')).toHaveLength(2);
  });
});

describe('Uninstaller snapshot lifetime', () => {
  it('loads again when shown with an expired list, not with a live one', async () => {
    const ipc = new FakeIpc();
    ipc.queue('scan_installed_apps', () => ({ ...envelope(APPS, APP_SNAPSHOT), expires_at_ms: Date.now() + 60_000 }));
    start({ ipc, active: false });
    await page!.settle();
    const show = async (active: boolean) => {
      page!.rerender(<UninstallerPage active={active} />);
      await page!.settle();
    };
    await show(true);
    expect(ipc.argsOf('scan_installed_apps')).toHaveLength(1);
    await show(false);
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.now() + 61_000);
    await show(true);
    expect(ipc.argsOf('scan_installed_apps')).toHaveLength(2);
  });

  it('a list that failed to load loads again when shown, and its failure goes with it', async () => {
    const ipc = new FakeIpc();
    ipc.queue('scan_installed_apps', () => {
      throw 'the window was not ready';
    });
    await start({ ipc, active: false }).settle();
    expect(ipc.argsOf('scan_installed_apps')).toHaveLength(1);
    expect(root().innerHTML).toBe('');
    page!.rerender(<UninstallerPage active />);
    await page!.settle();
    expect(ipc.argsOf('scan_installed_apps')).toHaveLength(2);
    expect(root().querySelector('[role="alert"]')).toBeNull();
    expect(rows()).toHaveLength(3);
  });
});
