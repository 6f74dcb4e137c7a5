import { describe, expect, it } from 'vitest';
import type { ScanProgress } from '../../types';
import {
  applyScanProgress,
  CLEAN_CEILING,
  CLEAN_START,
  dockerFailures,
  filterCounts,
  folderRowPath,
  foundBytes,
  groupItems,
  nextCleanProgress,
  NO_SCAN_FIGURES,
  passesFilter,
  pruneSummary,
  selectionOf,
  shortcutFilter,
} from './cacheModel';
import { cacheItem, folderRows } from './testFixtures';

const event = (stage: string, state: 'running' | 'done', found = 0): ScanProgress => ({
  stage: `scanStage.${stage}`,
  state,
  item_count: found > 0 ? 1 : 0,
  found_bytes: found,
});

describe('scan figures', () => {
  it('"running" sets the stage; every other state counts one finished stage and adds what it found', () => {
    let figures = NO_SCAN_FIGURES;
    for (const payload of [event('npmCache', 'running'), event('npmCache', 'done', 300), event('trash', 'running')]) {
      figures = applyScanProgress(figures, payload);
    }
    expect(figures.stage).toBe('scanStage.trash');
    expect([figures.finished.size, foundBytes(figures)]).toEqual([1, 300]);
    figures = applyScanProgress(figures, { ...event('appLogs', 'done', 50), state: 'finished' as 'done' });
    expect([figures.finished.size, foundBytes(figures)]).toEqual([2, 350]);
  });

  it('counts a stage once, though an overlapping scan reports it again', () => {
    let figures = applyScanProgress(NO_SCAN_FIGURES, event('npmCache', 'done', 300));
    figures = applyScanProgress(figures, event('npmCache', 'done', 300));
    expect([figures.finished.size, foundBytes(figures)]).toEqual([1, 300]);
  });
});

describe('safety filter', () => {
  const items = [
    cacheItem('a', 'npm', 'safe', 1),
    cacheItem('b', 'npm', 'low', 1),
    cacheItem('c', 'xcode', 'medium', 1),
    cacheItem('d', 'go', 'safe', 1),
  ];

  it('counts all, safe, and the rest (low and medium) to check first', () => {
    expect(filterCounts(items)).toEqual({ all: 4, safe: 2, check: 2 });
    expect(items.filter((item) => passesFilter(item.safety, 'safe')).map((item) => item.id)).toEqual(['a', 'd']);
    expect(items.filter((item) => passesFilter(item.safety, 'check')).map((item) => item.id)).toEqual(['b', 'c']);
  });

  it.each([
    [{ key: '1', metaKey: true }, 'all'],
    [{ key: '2', metaKey: true }, 'safe'],
    [{ key: '3', metaKey: true }, 'check'],
    [{ key: '2', metaKey: true, ctrlKey: true }, null],
    [{ key: '2', metaKey: true, altKey: true }, null],
    [{ key: '2', ctrlKey: true }, null],
    [{ key: '2' }, null],
    [{ key: '4', metaKey: true }, null],
  ])('%o chooses %s', (keys, expected) => {
    expect(shortcutFilter({ metaKey: false, ctrlKey: false, altKey: false, ...keys })).toBe(expected);
  });
});

describe('groups', () => {
  it('follow the order of their first items, with totals; one "medium" item takes the hatching away', () => {
    const groups = groupItems([
      cacheItem('x1', 'xcode', 'safe', 5),
      cacheItem('n1', 'npm', 'safe', 4),
      cacheItem('x2', 'xcode', 'medium', 3),
      cacheItem('s1', 'system', 'low', 2),
      cacheItem('n2', 'npm', 'low', 1),
    ]);
    expect(groups.map((g) => [g.category, g.items.map((i) => i.id), g.totalBytes, g.reclaimable])).toEqual([
      ['xcode', ['x1', 'x2'], 8, false],
      ['npm', ['n1', 'n2'], 5, true],
      ['system', ['s1'], 2, true],
    ]);
  });
});

describe('selection', () => {
  it('keeps list order whatever order the keys were picked in, and sums the picked sizes', () => {
    const items = [cacheItem('a', 'npm', 'safe', 10), cacheItem('b', 'npm', 'low', 20), cacheItem('c', 'go', 'safe', 30)];
    expect(selectionOf(items, new Set(['key-c', 'key-a', 'key-gone']))).toEqual({ keys: ['key-a', 'key-c'], totalBytes: 40 });
  });
});

describe('shown clean-up progress', () => {
  it('climbs by 0.06 below 0.6, then by 0.025, and stops at 0.92', () => {
    const shown = [CLEAN_START];
    for (let i = 0; i < 40; i++) shown.push(nextCleanProgress(shown[shown.length - 1]));
    expect(shown.slice(0, 4)).toEqual([0.08, 0.14, 0.2, 0.26]);
    expect(shown).toContain(0.62);
    expect(shown[shown.indexOf(0.62) + 1]).toBe(0.645);
    expect(Math.max(...shown)).toBe(CLEAN_CEILING);
    expect(shown.slice(-5)).toEqual([0.92, 0.92, 0.92, 0.92, 0.92]);
  });
});

describe('Docker texts', () => {
  it.each([
    ['five lines show the last three', 'a\nb\nc\nd\ne\n', 'c\nd\ne'],
    ['surrounding blanks are trimmed', '\n  Deleted: x\nTotal reclaimed space: 1GB  \n\n', 'Deleted: x\nTotal reclaimed space: 1GB'],
    ['nothing printed', ' \n', null],
  ])('prune output: %s', (_why, output, expected) => {
    expect(pruneSummary(output)).toBe(expected);
  });

  it('joins failed removals as "name: message" with "；"', () => {
    expect(
      dockerFailures({
        action: '删除镜像',
        succeeded: [],
        failed: [
          ['a:1', 'conflict'],
          ['b:2', 'gone'],
        ],
        output: '',
        reclaimed_bytes: null,
      }),
    ).toBe('a:1: conflict；b:2: gone');
  });
});

describe('folder rows', () => {
  it.each([
    ['granted: the granted folder', { npm: '/srv/npm-cache' }, '/srv/npm-cache'],
    ['granted without a path: the relative path', { npm: null }, '.npm'],
    ['not granted: under the home folder', {}, '~/.npm'],
  ])('%s', (_why, granted, expected) => {
    const row = folderRows(granted).find((r) => r.key === 'npm')!;
    expect(folderRowPath(row)).toBe(expected);
  });
});
