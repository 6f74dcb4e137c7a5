// What the Cache page computes from its replies: the safety filter and its shortcuts, the groups,
// the selection's figures, the shown clean-up progress, and the Docker and folder-access texts.
import type { CacheItem, CacheSafety, DockerInventory, DockerResult, FolderAccessStatus, ScanProgress } from '../../types';

/** The cache scan's fixed number of stages. */
export const SCAN_STAGES = 16;

// Scan progress ------------------------------------------------------------------------------------

export interface ScanFigures {
  /** The stage running now; null before the first. */
  stage: string | null;
  /** Bytes found, by finished stage. */
  finished: ReadonlyMap<string, number>;
}

export const NO_SCAN_FIGURES: ScanFigures = { stage: null, finished: new Map() };

/**
 * One progress payload applied to a scan's figures. A stage counts as finished once: events
 * are sent to every listener, so a scan that overlaps an older one also hears the older one's
 * stages, and counting those again would run past sixteen.
 */
export function applyScanProgress(figures: ScanFigures, progress: ScanProgress): ScanFigures {
  if (progress.state === 'running') return { ...figures, stage: progress.stage };
  if (figures.finished.has(progress.stage)) return figures;
  const finished = new Map(figures.finished);
  finished.set(progress.stage, Number.isFinite(progress.found_bytes) ? progress.found_bytes : 0);
  return { ...figures, finished };
}

export function foundBytes(figures: ScanFigures): number {
  let sum = 0;
  for (const bytes of figures.finished.values()) sum += bytes;
  return sum;
}

// Safety filter ------------------------------------------------------------------------------------

export type SafetyFilter = 'all' | 'safe' | 'check';

export const SAFETY_FILTERS: readonly SafetyFilter[] = ['all', 'safe', 'check'];

export function passesFilter(safety: CacheSafety, filter: SafetyFilter): boolean {
  if (filter === 'all') return true;
  return filter === 'safe' ? safety === 'safe' : safety !== 'safe';
}

export function filterCounts(items: readonly CacheItem[]): Record<SafetyFilter, number> {
  const safe = items.filter((item) => item.safety === 'safe').length;
  return { all: items.length, safe, check: items.length - safe };
}

/** The filter a key press chooses: Command-1, -2, -3, never with Control or Option. */
export function shortcutFilter(event: Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey' | 'altKey'>): SafetyFilter | null {
  if (!event.metaKey || event.ctrlKey || event.altKey) return null;
  const at = ['1', '2', '3'].indexOf(event.key);
  return at < 0 ? null : SAFETY_FILTERS[at];
}

// Groups -------------------------------------------------------------------------------------------

export interface CacheGroup {
  category: string;
  items: CacheItem[];
  totalBytes: number;
  /** Hatched: it holds items and none of them asks for care. */
  reclaimable: boolean;
}

/** Items grouped by category, groups in the order of their first items. */
export function groupItems(items: readonly CacheItem[]): CacheGroup[] {
  const groups = new Map<string, CacheGroup>();
  for (const item of items) {
    let group = groups.get(item.category);
    if (!group) {
      group = { category: item.category, items: [], totalBytes: 0, reclaimable: true };
      groups.set(item.category, group);
    }
    group.items.push(item);
    group.totalBytes += item.size_bytes;
    if (item.safety === 'medium') group.reclaimable = false;
  }
  return [...groups.values()];
}

export const SAFETY_KEYS = { safe: 'risk.safe', low: 'risk.low', medium: 'risk.notice' } as const;

// Selection ----------------------------------------------------------------------------------------

export interface Selection {
  /** Selected keys in list order, as the clean-up sends them. */
  keys: string[];
  totalBytes: number;
}

export function selectionOf(items: readonly CacheItem[], selected: ReadonlySet<string>): Selection {
  const chosen = items.filter((item) => selected.has(item.selection_key));
  return { keys: chosen.map((item) => item.selection_key), totalBytes: chosen.reduce((sum, item) => sum + item.size_bytes, 0) };
}

export function defaultSelection(items: readonly CacheItem[]): Set<string> {
  return new Set(items.filter((item) => item.default_select).map((item) => item.selection_key));
}

// Clean-up progress --------------------------------------------------------------------------------

export const CLEAN_TICK_MS = 180;
export const CLEAN_START = 0.08;
export const CLEAN_CEILING = 0.92;

/**
 * The shown progress one tick later: quick steps up to 60 %, then slow ones, never past 92 %
 * until the reply arrives. Kept to thousandths so repeated sums do not drift.
 */
export function nextCleanProgress(shown: number): number {
  const next = shown + (shown < 0.6 ? 0.06 : 0.025);
  return Math.min(CLEAN_CEILING, Math.round(next * 1000) / 1000);
}

// Docker -------------------------------------------------------------------------------------------

export interface DockerFigures {
  dangling: number;
  stopped: number;
  unused: number;
}

export function dockerFigures(inventory: DockerInventory): DockerFigures {
  return {
    dangling: inventory.images.filter((image) => image.dangling).length,
    stopped: inventory.containers.filter((container) => !container.running).length,
    unused: inventory.volumes.filter((volume) => !volume.in_use).length,
  };
}

/** The last three lines of a prune's output; null when it printed nothing. */
export function pruneSummary(output: string): string | null {
  const trimmed = output.trim();
  if (trimmed === '') return null;
  return trimmed.split(/\r?\n/).slice(-3).join('\n');
}

/** The failed removals as one text: "name: message" joined by "；". */
export function dockerFailures(result: DockerResult): string {
  return result.failed.map(([name, message]) => `${name}: ${message}`).join('；');
}

// Folder access ------------------------------------------------------------------------------------

/** Where a row points: the granted folder, or the folder it asks for under the home folder. */
export function folderRowPath(row: FolderAccessStatus): string {
  if (row.granted) return row.grantedPath ?? row.relativePath;
  return `~/${row.relativePath}`;
}
