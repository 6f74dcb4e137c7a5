// What the Settings page derives from its state: the Full Disk Access card's wording, the
// update state and its download figures, the whitelist's chips.
import type { UpdateInfo } from '../../bridge';
import type { CommandError } from '../../errors';
import { formatBytes } from '../../format';
import type { TextKey } from '../../i18n';
import { pairsToParams } from '../../i18n/translate';
import type { FdaStatus } from '../../types';

/** How often the Full Disk Access card asks again, for the life of the window. */
export const FDA_POLL_MS = 5000;

/** What a failed status read counts as. */
export const FDA_UNKNOWN: Readonly<FdaStatus> = {
  userCache: false,
  systemDirs: false,
  homeRedirected: false,
  flavor: 'developer_id',
};

/** Both checks pass and the home folder is the user's own. */
export function fdaFine(status: FdaStatus | null): boolean {
  return !!status && status.userCache && status.systemDirs && !status.homeRedirected;
}

/** The card's text; before the first answer it reads as if both checks failed. */
export function fdaTextKey(status: FdaStatus | null): TextKey {
  if (status?.homeRedirected) return 'settings.fda.sandboxed';
  const userCache = status?.userCache ?? false;
  const systemDirs = status?.systemDirs ?? false;
  if (userCache && systemDirs) return 'settings.fda.granted';
  if (userCache) return 'settings.fda.needSystem';
  if (systemDirs) return 'settings.fda.needUserCache';
  return 'settings.fda.needBoth';
}

/** The button to the settings pane helps only when access is missing and can be granted. */
export function fdaOffersButton(status: FdaStatus | null): boolean {
  return !fdaFine(status) && !(status?.homeRedirected ?? false);
}

export type UpdateState =
  | { state: 'idle' }
  | { state: 'checking' }
  | { state: 'uptodate' }
  | { state: 'available'; update: UpdateInfo }
  | { state: 'downloading'; downloaded: number; total: number | null }
  | { state: 'ready'; downloaded: number; total: number | null }
  | { state: 'error'; err: CommandError; during: 'check' | 'install' };

/** "1.0 MB / 4.0 MB", or only what arrived while the size is unknown. */
export function downloadProgressText(downloaded: number, total: number | null): string {
  return total === null ? formatBytes(downloaded) : `${formatBytes(downloaded)} / ${formatBytes(total)}`;
}

type Translate = (key: string, params?: Readonly<Record<string, unknown>>) => string;

/**
 * What a failed update says after "Check failed:". The updater's own failures are plain texts
 * that name the server's address; the page says in its own words what did not work instead.
 * An error whose code has a text of its own is shown with that text.
 */
export function updateFailureText(err: CommandError, during: 'check' | 'install', t: Translate): string {
  const key = `error.${err.code}`;
  const own = t(key, pairsToParams(err.params));
  if (own !== key) return own;
  return t(during === 'check' ? 'settings.updatesCheckFailed' : 'settings.updatesInstallFailed');
}

/** The chip of a whitelist entry; a kind the page does not know is shown as it stands. */
export function whitelistBadge(kind: string): TextKey | null {
  if (kind === 'process') return 'settings.whitelistBadgeProcess';
  if (kind === 'path') return 'settings.whitelistBadgePath';
  return null;
}
