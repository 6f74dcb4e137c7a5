import { describe, expect, it } from 'vitest';
import { DICTIONARIES, translate, type Locale } from '../../i18n/translate';
import type { HistoryEntry } from '../../types';
import { historyAmount, historyDetail, historyTitle } from './history';
import { historyRow } from './testing';

const t = (locale: Locale) => (key: string, params?: Record<string, unknown>) => translate(DICTIONARIES[locale], key, params);
const en = t('en');
const MIB = 1024 * 1024;

describe('a history row', () => {
  it.each<[string, Partial<HistoryEntry>, string, string, string | null]>([
    ['no items: the stored target and detail', { item_count: 0, target: '未执行', detail: '执行前复核未通过：x' }, '未执行', 'Cache cleanup · 执行前复核未通过：x', null],
    ['one Docker item', { operation: 'docker', item_count: 1, ok_count: 1, target: 'Docker 删除镜像' }, '1 Docker item', 'Docker cleanup · 1 succeeded, 0 failed', null],
    ['several processes', { operation: 'process', item_count: 3, ok_count: 2, fail_count: 1 }, '3 processes', 'Process termination · 2 succeeded, 1 failed', null],
    ['a graceful quit', { operation: 'app_graceful_quit', item_count: 2, ok_count: 1, fail_count: 1 }, '2 apps', 'App quit · 1 quit, 1 failed', null],
    [
      'an operation the page does not know',
      { operation: 'defrag', item_count: 4, target: '4 块磁盘', detail: '整理完毕' },
      '4 块磁盘',
      'defrag · 整理完毕',
      null,
    ],
    ['measured reclaim', { reclaimed_bytes: 3 * MIB, deleted_bytes: 4 * MIB, freed_bytes: 4 * MIB }, '2 cache items', 'Cache cleanup · 2 succeeded, 0 failed', '3.0 MB'],
    [
      'deleted but not measured',
      { reclaimed_bytes: null, deleted_bytes: 1572864, freed_bytes: 1572864 },
      '2 cache items',
      'Cache cleanup · 2 succeeded, 0 failed',
      'Deleted 1.5 MB (unmeasured)',
    ],
    ['a reclaim measured as 0', { reclaimed_bytes: 0, deleted_bytes: 2048, freed_bytes: 2048 }, '2 cache items', 'Cache cleanup · 2 succeeded, 0 failed', null],
    ['an older row with only the freed figure', { freed_bytes: 5 * MIB }, '2 cache items', 'Cache cleanup · 2 succeeded, 0 failed', '5.0 MB'],
    [
      'an uninstall shows what went to the Trash',
      { operation: 'uninstall', item_count: 1, ok_count: 12, trashed_bytes: 2 * MIB, reclaimed_bytes: MIB, freed_bytes: 2 * MIB },
      '1 app',
      'Uninstall · 12 moved, 0 failed',
      '2.0 MB → Trash',
    ],
    ['a Docker removal without a measure', { operation: 'docker', item_count: 2, ok_count: 2 }, '2 Docker items', 'Docker cleanup · 2 succeeded, 0 failed', null],
  ])('%s', (_why, over, title, detail, amount) => {
    const row = historyRow(over);
    expect(historyTitle(row, en)).toBe(title);
    expect(historyDetail(row, en)).toBe(detail);
    expect(historyAmount(row, en)).toBe(amount);
  });

  it('reads the one-item form in Chinese too', () => {
    expect(historyTitle(historyRow({ operation: 'docker', item_count: 1 }), t('zh-CN'))).toBe('1 个 Docker 项');
  });

  it.each([
    [
      'a reason whose text needs nothing from outside the row is appended',
      { reason_code: 'cache_ownership_changed', fail_count: 1, ok_count: 1 },
      `Cache cleanup · 1 succeeded, 1 failed；${en('error.cache_ownership_changed')}`,
    ],
    [
      'a reason whose text the row can fill is appended filled',
      { reason_code: 'history_storage_unavailable', operation: 'process', item_count: 1, ok_count: 1, target: '1 个进程' },
      'Process termination · 1 succeeded, 0 failed；Local storage is unavailable, so the history entry was not written (process · 1 个进程) — the result is not audited',
    ],
    [
      'a refusal whose text names a path the row lacks is left out',
      { reason_code: 'pre_delete_recheck_failed', item_count: 0, success: false, target: '未执行', detail: '执行前复核未通过：路径已变化' },
      'Cache cleanup · 执行前复核未通过：路径已变化',
    ],
    ['a failure whose reason the row lacks is left out', { reason_code: 'delete_failed', fail_count: 1 }, 'Cache cleanup · 2 succeeded, 1 failed'],
    ['a code without a text adds nothing', { reason_code: 'something_new' }, 'Cache cleanup · 2 succeeded, 0 failed'],
  ])('%s', (_why, over, detail) => {
    expect(historyDetail(historyRow(over), en)).toBe(detail);
  });
});
