import { describe, expect, it } from 'vitest';
import { searchQuery } from '../../search';
import { processRow } from '../../testing/rows';
import type { ProcessListEntry } from '../../types';
import {
  DEFAULT_SORT,
  filterProcesses,
  keepUnchangedLines,
  nextSort,
  parentPids,
  processTree,
  sortProcesses,
  type Ordering,
  type ProcessSort,
  type TreeLine,
} from './processList';

const ordering = (sort: ProcessSort = DEFAULT_SORT, locale = 'en'): Ordering => ({
  sort,
  nameOf: (row) => row.name,
  collator: new Intl.Collator(locale),
});

describe('process filter', () => {
  const rows = [
    processRow(101, { name: 'Code Editor', exe: '/opt/editor/bin/code' }),
    processRow(2024, { name: 'node', exe: '/usr/bin/node', ports: [3000, 9229] }),
    processRow(333, { name: 'postgres', exe: '/usr/lib/postgresql/15/bin/postgres', ports: [5432] }),
    processRow(4, { name: 'bash', exe: '' }),
  ];
  it.each([
    ['', false, [101, 2024, 333, 4]],
    ['editor', false, [101]],
    ['EDITOR', false, [101]],
    ['  Code ', false, [101]],
    ['202', false, [2024]],
    ['postgresql', false, [333]],
    ['543', false, [333]],
    ['3000', false, [2024]],
    ['nothing', false, []],
    ['', true, [2024, 333]],
    ['post', true, [333]],
    ['editor', true, []],
  ])('search %j, ports only %s', (text, portsOnly, pids) => {
    expect(filterProcesses(rows, searchQuery(text), portsOnly).map((row) => row.pid)).toEqual(pids);
  });
});

describe('process sort', () => {
  it.each<[string, ProcessSort['key'], ProcessSort]>([
    ['name starts A to Z', 'name', { key: 'name', direction: 'asc' }],
    ['pid starts ascending', 'pid', { key: 'pid', direction: 'asc' }],
    ['cpu starts largest first', 'cpu', { key: 'cpu', direction: 'desc' }],
    ['uptime starts largest first', 'uptime', { key: 'uptime', direction: 'desc' }],
    ['a click on the current column flips it', 'memory', { key: 'memory', direction: 'asc' }],
  ])('%s', (_why, clicked, expected) => {
    expect(nextSort(DEFAULT_SORT, clicked)).toEqual(expected);
  });

  it('a second click on name sorts Z to A, a third A to Z again', () => {
    const once = nextSort(DEFAULT_SORT, 'name');
    expect(nextSort(once, 'name')).toEqual({ key: 'name', direction: 'desc' });
    expect(nextSort(nextSort(once, 'name'), 'name')).toEqual(once);
  });

  const rows = [
    processRow(30, { name: 'b', memory_mb: 5, cpu_percent: null, uptime_secs: 9 }),
    processRow(10, { name: 'Z', memory_mb: null, cpu_percent: 3, uptime_secs: 100 }),
    processRow(40, { name: 'a', memory_mb: 700, cpu_percent: 0.5, uptime_secs: 1 }),
    processRow(20, { name: 'B', memory_mb: 5, cpu_percent: 55, uptime_secs: 50 }),
  ];
  it.each<[ProcessSort, number[]]>([
    [{ key: 'memory', direction: 'desc' }, [40, 30, 20, 10]],
    [{ key: 'memory', direction: 'asc' }, [10, 30, 20, 40]],
    [{ key: 'cpu', direction: 'desc' }, [20, 10, 40, 30]],
    [{ key: 'cpu', direction: 'asc' }, [30, 40, 10, 20]],
    [{ key: 'pid', direction: 'asc' }, [10, 20, 30, 40]],
    [{ key: 'uptime', direction: 'desc' }, [10, 20, 30, 40]],
    // By the language's comparison, not by code points ("B, Z, a, b").
    [{ key: 'name', direction: 'asc' }, [40, 30, 20, 10]],
    [{ key: 'name', direction: 'desc' }, [10, 20, 30, 40]],
  ])('%j', (sort, pids) => {
    expect(sortProcesses(rows, ordering(sort)).map((row) => row.pid)).toEqual(pids);
  });

  it('sorts Chinese names by the Chinese comparison', () => {
    const names = [processRow(1, { name: '终端' }), processRow(2, { name: '访达' }), processRow(3, { name: '备忘录' })];
    const sorted = sortProcesses(names, ordering({ key: 'name', direction: 'asc' }, 'zh-CN'));
    expect(sorted.map((row) => row.name)).toEqual(['备忘录', '访达', '终端']);
  });
});

describe('process tree', () => {
  const lines = (
    filtered: ProcessListEntry[],
    { all = filtered, collapsed = [] as number[], sort = DEFAULT_SORT } = {},
  ) =>
    processTree(filtered, parentPids(all), new Set(collapsed), ordering(sort)).map(
      (line) => `${'  '.repeat(line.depth)}${line.row.pid}${line.isParent ? '+' : ''}`,
    );

  const family = [
    processRow(100, { parent_pid: 1, memory_mb: 50 }),
    processRow(110, { parent_pid: 100, memory_mb: 5 }),
    processRow(120, { parent_pid: 100, memory_mb: 30 }),
    processRow(121, { parent_pid: 120, memory_mb: 1 }),
    processRow(200, { parent_pid: 1, memory_mb: 80 }),
  ];

  it('puts children under their parents, each level in the chosen order', () => {
    expect(lines(family)).toEqual(['200', '100+', '  120+', '    121', '  110']);
    expect(lines(family, { sort: { key: 'pid', direction: 'asc' } })).toEqual(['100+', '  110', '  120+', '    121', '200']);
  });

  it('orders children with equal keys by memory, largest first', () => {
    const rows = [
      processRow(100, { parent_pid: 1 }),
      processRow(101, { parent_pid: 100, name: 'same', memory_mb: 1 }),
      processRow(102, { parent_pid: 100, name: 'same', memory_mb: 9 }),
    ];
    expect(lines(rows, { sort: { key: 'name', direction: 'asc' } })).toEqual(['100+', '  102', '  101']);
  });

  it('makes a row whose parent is filtered out a root', () => {
    const found = family.filter((row) => row.pid === 121 || row.pid === 200);
    expect(lines(found, { all: family })).toEqual(['200', '121']);
  });

  it('marks parents of the whole list, also when their children are filtered out', () => {
    const found = family.filter((row) => row.pid !== 110 && row.pid !== 120 && row.pid !== 121);
    expect(lines(found, { all: family })).toEqual(['200', '100+']);
  });

  it('leaves out the children of a collapsed row, and theirs', () => {
    expect(lines(family, { collapsed: [100] })).toEqual(['200', '100+']);
    expect(lines(family, { collapsed: [120] })).toEqual(['200', '100+', '  120+', '  110']);
  });

  it('ends on a self-parent and on a parent cycle: unreached rows become roots', () => {
    const rows = [
      processRow(5, { parent_pid: 5, memory_mb: 1 }),
      processRow(7, { parent_pid: 8, memory_mb: 3 }),
      processRow(8, { parent_pid: 9, memory_mb: 2 }),
      processRow(9, { parent_pid: 7, memory_mb: 9 }),
    ];
    expect(lines(rows)).toEqual(['9+', '  8+', '    7+', '5']);
    expect(lines(rows, { sort: { key: 'pid', direction: 'asc' } })).toEqual(['5', '7+', '  9+', '    8+']);
    expect(lines(rows, { collapsed: [9] })).toEqual(['9+', '5']);
  });
});

describe('lines kept between lists', () => {
  const line = (changes: Partial<ProcessListEntry> = {}, depth = 0, isParent = false): TreeLine => ({
    row: processRow(700, { cpu_percent: 0.02, memory_mb: 12.2, uptime_secs: 3700, selection_key: 'k1', ...changes }),
    depth,
    isParent,
  });
  it.each([
    ['a new selection key and figures that show alike', line({ selection_key: 'k2', cpu_percent: 0.04, memory_mb: 12.4, uptime_secs: 3705 }), true],
    ['CPU shown with another decimal', line({ cpu_percent: 0.06 }), false],
    ['memory a megabyte more', line({ memory_mb: 13.1 }), false],
    ['an uptime an hour longer', line({ uptime_secs: 7200 }), false],
    ['a new port', line({ ports: [8080] }), false],
    ['another protection reason parameter', line({ protected_reason_params: [['name', 'x']] }), false],
    ['whitelisted now', line({ whitelisted: true }), false],
    ['the same pid started again', line({ start_time: 99 }), false],
    ['one level deeper', line({}, 1), false],
    ['a parent now', line({}, 0, true), false],
  ])('%s: kept %s', (_name, next, kept) => {
    const before = line();
    const [after] = keepUnchangedLines(new Map([[700, before]]), [next]);
    expect(after === before).toBe(kept);
    expect(after === next).toBe(!kept);
  });
  it('a line new to the list is taken as it is', () => {
    const next = line();
    expect(keepUnchangedLines(new Map(), [next])[0]).toBe(next);
  });
});
