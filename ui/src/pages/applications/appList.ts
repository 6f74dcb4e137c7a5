// What the Applications page shows and how it words the results of its two actions.
import { errorText, toCommandError } from '../../errors';
import type { I18n } from '../../i18n';
import { matchesSearch } from '../../search';
import type { QuitResult, RunningApp, TerminationReport } from '../../types';

/** Applications kept by the hide-system switch and the search (already trimmed and lower-cased). */
export function filterApps(apps: readonly RunningApp[], query: string, hideSystem: boolean): RunningApp[] {
  return apps.filter(
    (app) => (!hideSystem || !app.is_system) && matchesSearch(query, [app.name, app.bundle_id, app.bundle_path]),
  );
}

/** An application with a whitelisted process is never quit or terminated. */
export function mayActOn(app: RunningApp): boolean {
  return app.whitelisted_process_count === 0;
}

/** The bundle identifier, or the bundle's folder name when it has none. */
export function appSubtitle(app: RunningApp): string {
  if (app.bundle_id) return app.bundle_id;
  const parts = app.bundle_path.split('/').filter((part) => part !== '');
  return parts[parts.length - 1] ?? app.bundle_path;
}

export interface ResultLines {
  success: string;
  /** The failures, joined by "；"; empty when there were none. */
  error: string;
}

type Texts = Pick<I18n, 't' | 'tText'>;

/** A graceful quit: how many applications confirmed, and each one that did not respond. */
export function quitLines(results: readonly QuitResult[], name: string, { t, tText }: Texts): ResultLines {
  const failures = results.filter((result) => result.quit_error !== null);
  return {
    success: t('app.quitSuccess', { name, count: results.length - failures.length }),
    error: failures
      .map((result) => t('app.quitFailed', { name: result.app_name, error: errorText(toCommandError(result.quit_error), tText) }))
      .join('；'),
  };
}

/** A force quit: the processes actually killed, and each one that was not. */
export function forceQuitLines(report: TerminationReport, name: string, { t, tText }: Texts): ResultLines {
  return {
    success: t('app.forceQuitSuccess', { name, count: report.killed.length }),
    error: report.details
      .filter((detail) => !detail.success)
      .map((detail) => `${detail.name}: ${errorText(toCommandError(detail.message), tText)}`)
      .join('；'),
  };
}
