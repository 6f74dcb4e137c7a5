// What the Uninstaller shows and sends, apart from the page's state: the list filter, the
// estimates and totals, the leftover groups, the running-application walk and the summary of the
// done view.
import { sumFinite } from '../../format';
import { matchesSearch, searchQuery } from '../../search';
import type { InstalledApp, ResidueBatchEntry, ResidueItem, UninstallResult, UserErrorJson } from '../../types';

/** Seconds the running dialog waits before its button offers a forced quit. */
export const RUNNING_COUNTDOWN_S = 5;

/** Groups of one application that stay closed until opened, above this many. */
export const OPEN_GROUP_LIMIT = 3;

/** The applications the list shows, in the reply's order. */
export function visibleApps(apps: readonly InstalledApp[], hideSystem: boolean, search: string): InstalledApp[] {
  const query = searchQuery(search);
  return apps.filter((app) => !(hideSystem && app.is_system) && matchesSearch(query, [app.name, app.bundle_id]));
}

/** The selected applications, in the list's order. */
export function selectedApps(apps: readonly InstalledApp[], selected: ReadonlySet<string>): InstalledApp[] {
  return apps.filter((app) => selected.has(app.selection_key));
}

/** What removing the selected applications frees by the list's figures. */
export function estimatedFree(apps: readonly InstalledApp[], selected: ReadonlySet<string>): number {
  return sumFinite(selectedApps(apps, selected).flatMap((app) => [app.bundle_size_bytes, app.estimated_residue_bytes]));
}

/**
 * The selection carried over to a fresh list: every scan hands out new keys, so the choice is
 * kept by bundle path, and an application that is gone (or became a system one) drops out.
 */
export function carrySelection(
  before: readonly InstalledApp[],
  selected: ReadonlySet<string>,
  after: readonly InstalledApp[],
): Set<string> {
  const paths = new Set(selectedApps(before, selected).map((app) => app.bundle_path));
  return new Set(after.filter((app) => !app.is_system && paths.has(app.bundle_path)).map((app) => app.selection_key));
}

/** The development-tool group, apart from every Library folder's name. */
export const DEV_TOOL_GROUP = '\u0000devTool';

export interface ResidueGroup {
  /** The Library folder's name ("Caches", …) or DEV_TOOL_GROUP. */
  id: string;
  items: ResidueItem[];
  bytes: number;
}

/** An application's leftovers by group, groups in the order of their first items. */
export function residueGroups(items: readonly ResidueItem[]): ResidueGroup[] {
  const groups = new Map<string, ResidueItem[]>();
  for (const item of items) {
    const id = item.is_dev_tool ? DEV_TOOL_GROUP : item.category;
    const group = groups.get(id);
    if (group) group.push(item);
    else groups.set(id, [item]);
  }
  return [...groups].map(([id, members]) => ({ id, items: members, bytes: sumFinite(members.map((i) => i.size_bytes)) }));
}

/** The key under which a group's opening is remembered: per bundle identifier and group. */
export function groupKey(bundleId: string, groupId: string): string {
  return `${bundleId}\u0001${groupId}`;
}

/** A group is open when its application has few groups, or when the user opened it. */
export function groupOpen(groupCount: number, opened: ReadonlySet<string>, bundleId: string, groupId: string): boolean {
  return groupCount <= OPEN_GROUP_LIMIT || opened.has(groupKey(bundleId, groupId));
}

export type ItemSelection = Readonly<Record<string, boolean>>;

export function allResidueItems(residues: readonly ResidueBatchEntry[]): ResidueItem[] {
  return residues.flatMap((entry) => entry.residue.items);
}

/** Every leftover item as the scan pre-selected it. */
export function initialItemSelection(residues: readonly ResidueBatchEntry[]): Record<string, boolean> {
  return Object.fromEntries(allResidueItems(residues).map((item) => [item.selection_key, item.selected]));
}

/** The selected leftover items' keys, in the scan's order. */
export function selectedResidueKeys(residues: readonly ResidueBatchEntry[], selection: ItemSelection): string[] {
  return allResidueItems(residues)
    .filter((item) => selection[item.selection_key] === true)
    .map((item) => item.selection_key);
}

/** Whether the select-all button offers to clear: every item selected, and there is at least one. */
export function offersDeselectAll(residues: readonly ResidueBatchEntry[], selection: ItemSelection): boolean {
  const items = allResidueItems(residues);
  return items.length > 0 && items.every((item) => selection[item.selection_key] === true);
}

/** Every leftover item set to one state. */
export function selectEveryItem(residues: readonly ResidueBatchEntry[], on: boolean): Record<string, boolean> {
  return Object.fromEntries(allResidueItems(residues).map((item) => [item.selection_key, on]));
}

/** The leftover view's total: the selected bundles and the selected leftover items. */
export function uninstallTotal(
  apps: readonly InstalledApp[],
  selected: ReadonlySet<string>,
  residues: readonly ResidueBatchEntry[],
  selection: ItemSelection,
): number {
  const bundles = selectedApps(apps, selected).map((app) => app.bundle_size_bytes);
  const items = allResidueItems(residues)
    .filter((item) => selection[item.selection_key] === true)
    .map((item) => item.size_bytes);
  return sumFinite([...bundles, ...items]);
}

/**
 * The first selected application that still runs. Only those the list marked running are asked,
 * in list order; the first that answers true ends the walk; a check that fails counts as not
 * running. `stillWanted` is asked after every answer: false ends the walk with nothing.
 */
export async function firstRunningApp(
  apps: readonly InstalledApp[],
  check: (bundlePath: string) => Promise<boolean>,
  stillWanted: () => boolean = () => true,
): Promise<InstalledApp | null> {
  for (const app of apps) {
    if (!app.is_running) continue;
    let running = false;
    try {
      running = (await check(app.bundle_path)) === true;
    } catch {
      // A failed check must not stop the uninstall; the executor re-checks anyway.
    }
    if (!stillWanted()) return null;
    if (running) return app;
  }
  return null;
}

export interface FailedPath {
  path: string;
  error: UserErrorJson | null;
}

export interface DoneSummary {
  trashedBytes: number;
  moved: number;
  failed: number;
  quitFailures: Array<{ app: string; error: UserErrorJson }>;
  failedPaths: FailedPath[];
}

export function doneSummary(results: readonly UninstallResult[]): DoneSummary {
  return {
    trashedBytes: sumFinite(results.map((r) => r.trashed_bytes)),
    moved: sumFinite(results.map((r) => r.moved_count)),
    failed: sumFinite(results.map((r) => r.failed_count)),
    quitFailures: results.flatMap((r) => (r.quit_error ? [{ app: r.app_name, error: r.quit_error }] : [])),
    failedPaths: results.flatMap((r) => r.details.filter((d) => !d.success).map((d) => ({ path: d.path, error: d.error }))),
  };
}
