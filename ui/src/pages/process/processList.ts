// What the Processes page shows of the full process list: the filter, the flat order and the
// tree. Pure functions of the rows, so the page only keeps state.
import { cpuLevel, formatCpu, formatRowMemory, formatUptime } from '../../format';
import { matchesSearch } from '../../search';
import type { ProcessListEntry } from '../../types';

export type ProcessSortKey = 'memory' | 'cpu' | 'name' | 'pid' | 'uptime';
export type SortDirection = 'asc' | 'desc';

export interface ProcessSort {
  key: ProcessSortKey;
  direction: SortDirection;
}

export const DEFAULT_SORT: ProcessSort = { key: 'memory', direction: 'desc' };

/** A second click on the sort column flips it; another column starts A to Z for names and pids, largest first otherwise. */
export function nextSort(current: ProcessSort, clicked: ProcessSortKey): ProcessSort {
  if (current.key === clicked) return { key: clicked, direction: current.direction === 'asc' ? 'desc' : 'asc' };
  return { key: clicked, direction: clicked === 'name' || clicked === 'pid' ? 'asc' : 'desc' };
}

/** Rows kept by the ports-only switch and the search (already trimmed and lower-cased). */
export function filterProcesses(rows: readonly ProcessListEntry[], query: string, portsOnly: boolean): ProcessListEntry[] {
  return rows.filter(
    (row) =>
      (!portsOnly || row.ports.length > 0) &&
      matchesSearch(query, [row.name, String(row.pid), row.exe, ...row.ports.map(String)]),
  );
}

/** Compares two readings; a missing one (null from the core) is below every number. */
function compareReadings(a: number | null, b: number | null): number {
  if (a === null || b === null) return a === b ? 0 : a === null ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

export interface Ordering {
  sort: ProcessSort;
  /** The name the row shows (a translated name key or the name). */
  nameOf: (row: ProcessListEntry) => string;
  /** The comparison of the language in use. */
  collator: Intl.Collator;
}

function comparator({ sort, nameOf, collator }: Ordering): (a: ProcessListEntry, b: ProcessListEntry) => number {
  const ascending = (a: ProcessListEntry, b: ProcessListEntry): number => {
    switch (sort.key) {
      case 'memory':
        return compareReadings(a.memory_mb, b.memory_mb);
      case 'cpu':
        return compareReadings(a.cpu_percent, b.cpu_percent);
      case 'name':
        return collator.compare(nameOf(a), nameOf(b));
      case 'pid':
        return a.pid - b.pid;
      case 'uptime':
        return a.uptime_secs - b.uptime_secs;
    }
  };
  return sort.direction === 'asc' ? ascending : (a, b) => ascending(b, a);
}

/** The flat view: the rows in the chosen order (rows that compare equal keep their order). */
export function sortProcesses(rows: readonly ProcessListEntry[], ordering: Ordering): ProcessListEntry[] {
  return [...rows].sort(comparator(ordering));
}

export interface TreeLine {
  row: ProcessListEntry;
  depth: number;
  /** Some row of the whole list names this one as its parent: it gets the expand control. */
  isParent: boolean;
}

/** Pids that some row of the whole list names as its parent (a row naming itself does not count). */
export function parentPids(all: readonly ProcessListEntry[]): Set<number> {
  const parents = new Set<number>();
  for (const row of all) {
    if (row.parent_pid !== null && row.parent_pid !== row.pid) parents.add(row.parent_pid);
  }
  return parents;
}

/**
 * The tree view of the filtered rows: a row whose parent is among them is that row's child,
 * the rest are roots. Children are ordered by the chosen order, larger memory first among
 * equals; the children of a collapsed pid are left out.
 */
export function processTree(
  filtered: readonly ProcessListEntry[],
  parents: ReadonlySet<number>,
  collapsed: ReadonlySet<number>,
  ordering: Ordering,
): TreeLine[] {
  const present = new Set(filtered.map((row) => row.pid));
  const children = new Map<number, ProcessListEntry[]>();
  const roots: ProcessListEntry[] = [];
  for (const row of filtered) {
    const parent = row.parent_pid;
    if (parent !== null && parent !== row.pid && present.has(parent)) {
      const list = children.get(parent);
      if (list) list.push(row);
      else children.set(parent, [row]);
    } else {
      roots.push(row);
    }
  }
  const order = comparator(ordering);
  const byMemory = comparator({ ...ordering, sort: { key: 'memory', direction: 'desc' } });
  for (const list of children.values()) list.sort((a, b) => order(a, b) || byMemory(a, b));

  // A parent cycle (pids reused between two reads of the table) leaves rows that no root
  // reaches: the first of them in the chosen order becomes a root, until every row is reached.
  const reached = new Set<number>();
  const reach = (row: ProcessListEntry) => {
    reached.add(row.pid);
    for (const child of children.get(row.pid) ?? []) if (!reached.has(child.pid)) reach(child);
  };
  roots.forEach(reach);
  for (const row of sortProcesses(filtered, ordering)) {
    if (!reached.has(row.pid)) {
      roots.push(row);
      reach(row);
    }
  }

  const lines: TreeLine[] = [];
  const walked = new Set<number>();
  const walk = (row: ProcessListEntry, depth: number) => {
    walked.add(row.pid);
    lines.push({ row, depth, isParent: parents.has(row.pid) });
    if (collapsed.has(row.pid)) return;
    for (const child of children.get(row.pid) ?? []) if (!walked.has(child.pid)) walk(child, depth + 1);
  };
  for (const root of roots.sort(order)) walk(root, 0);
  return lines;
}

const sameList = <T>(a: readonly T[], b: readonly T[], same: (x: T, y: T) => boolean = (x, y) => x === y) =>
  a.length === b.length && a.every((x, i) => same(x, b[i]));

/**
 * Whether two readings of a line draw alike: the same process at the same depth, with the same
 * texts and the same figures as they are shown. The selection key is left out: it is new with
 * every list, and the page looks it up by pid when a row is picked.
 */
export function drawsAlike(a: TreeLine, b: TreeLine): boolean {
  const x = a.row;
  const y = b.row;
  return (
    a.depth === b.depth &&
    a.isParent === b.isParent &&
    x.pid === y.pid &&
    x.start_time === y.start_time &&
    x.parent_pid === y.parent_pid &&
    x.name === y.name &&
    x.name_key === y.name_key &&
    x.full_name === y.full_name &&
    x.exe === y.exe &&
    x.status_key === y.status_key &&
    x.icon_base64 === y.icon_base64 &&
    x.protected === y.protected &&
    x.protected_reason_key === y.protected_reason_key &&
    x.whitelisted === y.whitelisted &&
    sameList(x.ports, y.ports) &&
    sameList(x.protected_reason_params, y.protected_reason_params, (p, q) => sameList(p, q)) &&
    formatCpu(x.cpu_percent) === formatCpu(y.cpu_percent) &&
    cpuLevel(x.cpu_percent) === cpuLevel(y.cpu_percent) &&
    formatRowMemory(x.memory_mb) === formatRowMemory(y.memory_mb) &&
    formatUptime(x.uptime_secs) === formatUptime(y.uptime_secs)
  );
}

/**
 * The new lines, each one that draws as its line of the previous list did replaced by that
 * line, so that a new list redraws only the rows that changed on screen.
 */
export function keepUnchangedLines(previous: ReadonlyMap<number, TreeLine>, next: TreeLine[]): TreeLine[] {
  return next.map((line) => {
    const before = previous.get(line.row.pid);
    return before !== undefined && drawsAlike(before, line) ? before : line;
  });
}
