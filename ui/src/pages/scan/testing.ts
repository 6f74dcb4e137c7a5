// Replies for the Smart Scan page's tests; the browser tests read the same samples.
import type { PrepareReply, ProcessRow, SystemHealth } from '../../types';
import samples from './samples.json';

/** A reading whose figures read "16.7%", "609MB / 23.5GB" and "176GB / 252GB". */
export const HEALTH: SystemHealth = samples.health;

/** A listed process; a test changes what it is about. */
export function processRow(over: Partial<ProcessRow> = {}): ProcessRow {
  return { ...(samples.row as ProcessRow), ...over };
}

/** The reply of preparing a graceful termination of two processes, valid for ten minutes. */
export function prepareReply(): PrepareReply {
  return { ...(samples.prepared as Omit<PrepareReply, 'expires_at_ms'>), expires_at_ms: Date.now() + 600_000 };
}
