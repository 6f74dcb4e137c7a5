// Rows for the History page's tests; the browser tests read the same sample.
import type { HistoryEntry } from '../../types';
import samples from './samples.json';

/** A stored cache clean of two items; a test changes what it is about. */
export function historyRow(over: Partial<HistoryEntry> = {}): HistoryEntry {
  return { ...samples.entry, ...over };
}
