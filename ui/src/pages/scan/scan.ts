// What the Smart Scan page derives from a scan: the default selection, the health card's status
// and ring colours, a row's reason line and the line that reports a termination.
import { errorText, toCommandError } from '../../errors';
import type { I18n } from '../../i18n';
import type { ProcessRow, SystemHealth, TerminationReport } from '../../types';

type TText = I18n['tText'];

/** The rows a scan selects by itself: suggested, and neither protected nor whitelisted. */
export function defaultSelection(rows: readonly ProcessRow[]): string[] {
  return rows.filter((row) => row.default_select && !row.protected && !row.whitelisted).map((row) => row.selection_key);
}

export type HealthStatus = 'critical' | 'warning' | 'normal';

// The card's own limits; the menu-bar icon has others.
const atLeast = (value: number | null, limit: number) => typeof value === 'number' && value >= limit;

export function healthStatus(health: SystemHealth): HealthStatus {
  const { cpu_percent: cpu, memory_percent: memory, disk_percent: disk } = health;
  if (atLeast(cpu, 90) || atLeast(memory, 90) || atLeast(disk, 95)) return 'critical';
  if (atLeast(cpu, 70) || atLeast(memory, 80) || atLeast(disk, 85)) return 'warning';
  return 'normal';
}

export type RingTone = 'good' | 'fair' | 'bad';

/** The colour of a ring, from the value it shows (already clamped and rounded). */
export function ringTone(shown: number): RingTone {
  return shown < 60 ? 'good' : shown < 85 ? 'fair' : 'bad';
}

/** The text of a protected row's reason, or null when the row names none. */
export function protectionText(row: ProcessRow, tText: TText): string | null {
  return row.protected_reason_key ? tText(row.protected_reason_key, row.protected_reason_params) : null;
}

/** "3000/8080/9000", or with more ports "3000/8080/9000 and 5 more" (the count is of every port). */
function portsList(ports: readonly number[], tText: TText): string {
  const head = ports.slice(0, 3).join('/');
  return ports.length > 3 ? `${head} ${tText('process.portsMore', [['count', String(ports.length)]])}` : head;
}

/** Why a row is listed: its reason, its protection and its listening ports, joined by " · ". */
export function reasonLine(row: ProcessRow, tText: TText): string {
  const parts = [tText(row.reason_key, row.reason_params)];
  const protection = row.protected ? protectionText(row, tText) : null;
  if (protection !== null) parts.push(tText('process.protectedInline', [['reason', protection]]));
  if (row.ports.length > 0) parts.push(tText('process.portsNote', [['ports', portsList(row.ports, tText)]]));
  return parts.join(' · ');
}

/**
 * "Terminated 2 processes", then ", 1 failed" when some failed, then " —— name: why；…" for each
 * failed target that the report details.
 */
export function killResultText(report: TerminationReport, tText: TText): string {
  let text = tText('scan.killSuccess', [['count', String(report.killed.length)]]);
  if (report.failed.length === 0) return text;
  text += tText('scan.killPartial', [['failed', String(report.failed.length)]]);
  const failed = report.details.filter((detail) => !detail.success);
  if (failed.length > 0) {
    text += ' —— ' + failed.map((d) => `${d.name}: ${errorText(toCommandError(d.message), tText)}`).join('；');
  }
  return text;
}
