// Rows for the History page's tests.
import type { HistoryEntry } from '../../types';

/** A stored cache clean of two items; a test changes what it is about. */
export function historyRow(over: Partial<HistoryEntry> = {}): HistoryEntry {
  return {
    id: 1,
    timestamp: '2026-01-31T09:05:00Z',
    operation: 'cache',
    target: '2 项缓存',
    freed_bytes: 0,
    success: true,
    detail: '成功 2 项，失败 0 项，已删除 0',
    item_count: 2,
    ok_count: 2,
    fail_count: 0,
    reason_code: '',
    deleted_bytes: 0,
    trashed_bytes: 0,
    reclaimed_bytes: null,
    ...over,
  };
}
