// How a history row reads in the page's language. The structured counts are translated; the
// stored Chinese target and detail are the fallback for operations and rows the page does not
// know.
import { formatBytes } from '../../format';
import type { I18n, TextKey } from '../../i18n';
import { placeholderNames } from '../../i18n/translate';
import type { HistoryEntry } from '../../types';

type T = I18n['t'];

const own = (object: object, name: string) => Object.prototype.hasOwnProperty.call(object, name);

const OPERATION_LABELS: Readonly<Record<string, TextKey>> = {
  process: 'history.opProcess',
  app_terminate: 'history.opAppTerminate',
  app_graceful_quit: 'history.opAppGracefulQuit',
  uninstall: 'history.opUninstall',
  docker: 'history.opDocker',
  cache: 'history.opCache',
};

/** The text of a key with its parameters, or null when the dictionary has none. */
function textIfAny(t: T, key: string, params?: Record<string, unknown>): string | null {
  const text = t(key, params);
  return text === key ? null : text;
}

export function historyTitle(row: HistoryEntry, t: T): string {
  if (row.item_count === 0) return row.target;
  const one = row.item_count === 1 ? textIfAny(t, `history.target.${row.operation}_one`) : null;
  return one ?? textIfAny(t, `history.target.${row.operation}`, { count: row.item_count }) ?? row.target;
}

/**
 * The text of the row's reason code, filled from the row's own fields. A text that needs more
 * than the row holds (the path or the failure behind a refusal) is left out rather than shown
 * with its braces; the stored detail already carries the core's message.
 */
function reasonText(row: HistoryEntry, t: T): string | null {
  if (row.reason_code === '') return null;
  const key = `error.${row.reason_code}`;
  const template = textIfAny(t, key);
  if (template === null) return null;
  const fields: Record<string, string> = Object.create(null);
  for (const [name, value] of Object.entries(row)) if (value !== null && value !== undefined) fields[name] = String(value);
  return placeholderNames(template).every((name) => own(fields, name)) ? t(key, fields) : null;
}

/** The operation's label and the detail: "Cache cleanup · 2 succeeded, 0 failed". */
export function historyDetail(row: HistoryEntry, t: T): string {
  const label = own(OPERATION_LABELS, row.operation) ? t(OPERATION_LABELS[row.operation]) : row.operation;
  let detail =
    row.item_count === 0
      ? row.detail
      : (textIfAny(t, `history.detail.${row.operation}`, { ok: row.ok_count, fail: row.fail_count, count: row.item_count }) ??
        row.detail);
  const reason = reasonText(row, t);
  if (reason !== null) detail += `；${reason}`;
  return [label, detail].filter((part) => part !== '').join(' · ');
}

/** At most one amount: trashed, reclaimed, deleted but unmeasured, or an older row's freed bytes. */
export function historyAmount(row: HistoryEntry, t: T): string | null {
  const reclaimed = row.reclaimed_bytes;
  if (row.item_count > 0) {
    if (row.operation === 'uninstall') {
      if (row.trashed_bytes > 0) return t('history.trashed', { size: formatBytes(row.trashed_bytes) });
    } else if (reclaimed !== null) {
      if (reclaimed > 0) return formatBytes(reclaimed);
    } else if (row.deleted_bytes > 0) {
      return t('history.deletedUnmeasured', { size: formatBytes(row.deleted_bytes) });
    }
  }
  const onlyOlderFigure = row.deleted_bytes === 0 && row.trashed_bytes === 0 && reclaimed === null;
  return onlyOlderFigure && row.freed_bytes > 0 ? formatBytes(row.freed_bytes) : null;
}
