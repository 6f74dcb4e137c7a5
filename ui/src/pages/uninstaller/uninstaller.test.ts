import { describe, expect, it, vi } from 'vitest';
import type { InstalledApp, ResidueBatchEntry, ResidueItem, UninstallResult } from '../../types';
import {
  carrySelection,
  DEV_TOOL_GROUP,
  doneSummary,
  estimatedFree,
  firstRunningApp,
  groupKey,
  groupOpen,
  offersDeselectAll,
  residueGroups,
  selectedResidueKeys,
  uninstallTotal,
  visibleApps,
} from './uninstaller';
import { APPS_DIR, installedApp as app, residueItem as item } from './testing';

function batch(appKey: string, items: ResidueItem[]): ResidueBatchEntry {
  return {
    app_key: appKey,
    residue: { bundle_id: 'com.example.x', app_name: 'X', items, total_bytes: 0, scan_complete: true },
  };
}

describe('the list', () => {
  const apps = [
    app('Slack', { bundle_id: 'com.tinyspeck.slackmacgap' }),
    app('Safari', { bundle_id: 'com.apple.Safari', is_system: true }),
    app('NoId', { bundle_id: '' }),
  ];
  const names = (list: InstalledApp[]) => list.map((a) => a.name);

  it.each([
    ['hides system applications', true, '', ['Slack', 'NoId']],
    ['shows them with the switch off', false, '', ['Slack', 'Safari', 'NoId']],
    ['matches names without regard to case', false, 'SLA', ['Slack']],
    ['matches bundle identifiers', false, 'tinyspeck', ['Slack']],
    ['trims the search', false, '  apple.safari ', ['Safari']],
    ['still hides a matching system application', true, 'safari', []],
    ['an application without identifier matches by name only', false, 'noid', ['NoId']],
  ])('%s', (_why, hideSystem, search, expected) => {
    expect(names(visibleApps(apps, hideSystem, search))).toEqual(expected);
  });

  it('estimates the bundles and their leftovers of the selected applications', () => {
    const list = [
      app('A', { bundle_size_bytes: 100, estimated_residue_bytes: 20 }),
      app('B', { bundle_size_bytes: 5, estimated_residue_bytes: 1 }),
      app('C', { bundle_size_bytes: 7000 }),
    ];
    expect(estimatedFree(list, new Set(['key-A', 'key-B']))).toBe(126);
    expect(estimatedFree(list, new Set())).toBe(0);
  });

  it('carries a selection to a fresh list by bundle path, dropping what is gone or became a system app', () => {
    const before = [app('A'), app('B'), app('C')];
    const after = [
      app('C', { selection_key: 'new-C', is_system: true }),
      app('A', { selection_key: 'new-A' }),
      app('D', { selection_key: 'new-D' }),
    ];
    expect([...carrySelection(before, new Set(['key-A', 'key-B', 'key-C']), after)]).toEqual(['new-A']);
  });
});

describe('leftover groups', () => {
  it('groups by Library folder, development-tool data apart, in the order of first items', () => {
    const groups = residueGroups([
      item('/h/Library/Caches/x', 'Caches', 10),
      item('/h/.vscode/extensions', 'VS Code 专属数据', 7, { is_dev_tool: true }),
      item('/h/Library/Preferences/x.plist', 'Preferences', 1),
      item('/h/Library/Caches/x.helper', 'Caches', 5),
      item('/h/Library/Application Support/Code', 'VS Code 专属数据', 3, { is_dev_tool: true }),
    ]);
    expect(groups.map((g) => [g.id, g.items.length, g.bytes])).toEqual([
      ['Caches', 2, 15],
      [DEV_TOOL_GROUP, 2, 10],
      ['Preferences', 1, 1],
    ]);
  });

  it('keeps three groups open, and four closed until each is opened', () => {
    const opened = new Set([groupKey('com.example.x', 'Logs')]);
    expect(groupOpen(3, new Set(), 'com.example.x', 'Caches')).toBe(true);
    expect(groupOpen(4, new Set(), 'com.example.x', 'Caches')).toBe(false);
    expect(groupOpen(4, opened, 'com.example.x', 'Logs')).toBe(true);
    expect(groupOpen(4, opened, 'com.example.y', 'Logs')).toBe(false);
  });

  it('offers to clear only when every item is selected and there is one', () => {
    const residues = [batch('a', [item('/p1', 'Caches', 1), item('/p2', 'Logs', 2)]), batch('b', [])];
    expect(offersDeselectAll(residues, { 'r-/p1': true, 'r-/p2': true })).toBe(true);
    expect(offersDeselectAll(residues, { 'r-/p1': true, 'r-/p2': false })).toBe(false);
    expect(offersDeselectAll([batch('b', [])], {})).toBe(false);
  });

  it('totals the selected bundles and the selected leftovers, and sends their keys in scan order', () => {
    const apps = [app('A', { bundle_size_bytes: 1000 }), app('B', { bundle_size_bytes: 50 })];
    const residues = [
      batch('key-A', [item('/a1', 'Caches', 10), item('/a2', 'Logs', 20)]),
      batch('key-B', [item('/b1', 'Caches', 300)]),
    ];
    const selection = { 'r-/a1': false, 'r-/a2': true, 'r-/b1': true };
    expect(uninstallTotal(apps, new Set(['key-A', 'key-B']), residues, selection)).toBe(1370);
    expect(selectedResidueKeys(residues, selection)).toEqual(['r-/a2', 'r-/b1']);
  });
});

describe('the running check', () => {
  const apps = [
    app('A', { is_running: false }),
    app('B', { is_running: true }),
    app('C', { is_running: true }),
    app('D', { is_running: true }),
  ];

  it.each([
    ['asks only the applications marked running, in list order; the first true stops the walk', { B: false, C: true, D: true }, 'C', ['B', 'C']],
    ['ignores a check that fails', { B: 'fail', C: true }, 'C', ['B', 'C']],
    ['finds none when none answers true', { B: false, C: 'fail', D: false }, null, ['B', 'C', 'D']],
  ] as const)('%s', async (_why, answers, expected, asked) => {
    const check = vi.fn(async (path: string) => {
      const name = path.slice(`${APPS_DIR}/`.length, -'.app'.length) as keyof typeof answers;
      const answer = answers[name];
      if (answer === 'fail') throw { code: 'internal', message: 'x' };
      return answer === true;
    });
    const found = await firstRunningApp(apps, check);
    expect(found?.name ?? null).toBe(expected);
    expect(check.mock.calls.map(([path]) => path)).toEqual(asked.map((n) => `${APPS_DIR}/${n}.app`));
  });

  it('stops with nothing once the walk is no longer wanted', async () => {
    const check = vi.fn(async () => false);
    expect(await firstRunningApp(apps, check, () => false)).toBeNull();
    expect(check).toHaveBeenCalledTimes(1);
  });
});

describe('the done view', () => {
  it('sums what was moved and lists every failed path and every failed quit', () => {
    const trashFailed = { code: 'move_to_trash_failed', message: '文件不存在' };
    const results: UninstallResult[] = [
      {
        app_name: 'A',
        bundle_id: 'com.a',
        trashed_bytes: 3000,
        reclaimed_bytes: null,
        moved_count: 2,
        failed_count: 1,
        details: [
          { path: '/A.app', success: true, error: null, size_bytes: 2000 },
          { path: '/gone', success: false, error: trashFailed, size_bytes: 0 },
          { path: '/c', success: true, error: null, size_bytes: 1000 },
        ],
        quit_error: { code: 'move_to_trash_failed', message: 'no' },
      },
      {
        app_name: 'B',
        bundle_id: 'com.b',
        trashed_bytes: 1,
        reclaimed_bytes: 4194304,
        moved_count: 1,
        failed_count: 0,
        details: [{ path: '/B.app', success: true, error: null, size_bytes: 1 }],
        quit_error: null,
      },
    ];
    expect(doneSummary(results)).toEqual({
      trashedBytes: 3001,
      moved: 3,
      failed: 1,
      quitFailures: [{ app: 'A', error: { code: 'move_to_trash_failed', message: 'no' } }],
      failedPaths: [{ path: '/gone', error: trashFailed }],
    });
  });
});
