import { describe, expect, it } from 'vitest';
import { CLASSIFICATION_CODE_SETS, classifyError, errorText, opErrorText, toCommandError } from './errors';
import { DICTIONARIES, pairsToParams, translate } from './i18n/translate';
import type { ParamPairs } from './types';

describe('toCommandError', () => {
  it.each([
    [
      'a core error keeps code, message and params',
      { code: 'process_gone', message: '进程已退出', params: [['pid', '42']] },
      { code: 'process_gone', message: '进程已退出', params: [['pid', '42']], kind: 'stale' },
    ],
    ['absent params become empty', { code: 'selection_empty', message: 'm' }, { code: 'selection_empty', message: 'm', params: [], kind: 'failed' }],
    ['params that are not an array', { code: 'x', message: 'm', params: { pid: '1' } }, { code: 'x', message: 'm', params: [], kind: 'failed' }],
    ['a pair of the wrong length', { code: 'x', message: 'm', params: [['a', '1'], ['b']] }, { code: 'x', message: 'm', params: [], kind: 'failed' }],
    ['a pair with a number', { code: 'x', message: 'm', params: [['a', 1]] }, { code: 'x', message: 'm', params: [], kind: 'failed' }],
    ['a plain text rejection', 'invalid args `id` for command `remove_whitelist`', { code: 'internal', message: 'invalid args `id` for command `remove_whitelist`', params: [], kind: 'failed' }],
    ['an Error', new Error('boom'), { code: 'internal', message: 'boom', params: [], kind: 'failed' }],
    ['a code without a text message', { code: 'x', message: 5 }, { code: 'internal', message: '[object Object]', params: [], kind: 'failed' }],
    ['a number', 42, { code: 'internal', message: '42', params: [], kind: 'failed' }],
    ['null', null, { code: 'internal', message: '', params: [], kind: 'failed' }],
    ['undefined', undefined, { code: 'internal', message: '', params: [], kind: 'failed' }],
  ])('%s', (_why, input, expected) => {
    expect(toCommandError(input)).toEqual(expected);
  });
});

describe('classification', () => {
  it.each([
    ['history_write_failed', 'history'],
    ['protected_force_only', 'forceOnly'],
    ['whitelisted_process_cannot_terminate', 'whitelisted'],
    ['process_gone', 'stale'],
    ['snapshot_stale', 'stale'],
    ['docker_referenced_changed', 'stale'],
    ['history_storage_unavailable', 'failed'],
    ['internal', 'failed'],
    ['something_new', 'failed'],
  ])('%s → %s', (code, kind) => {
    expect(classifyError(code)).toBe(kind);
  });

  it('keeps the sets disjoint, so the order never hides a code', () => {
    const seen = new Set<string>();
    for (const [, codes] of CLASSIFICATION_CODE_SETS) {
      for (const code of codes) {
        expect(seen.has(code), code).toBe(false);
        seen.add(code);
      }
    }
    expect(seen.size).toBe(25);
  });
});

describe('error texts', () => {
  const tTextIn = (locale: 'en' | 'zh-CN') => (key: string, pairs?: ParamPairs | null) =>
    translate(DICTIONARIES[locale], key, pairsToParams(pairs));

  it.each([
    ['a code with a text is filled from its params', { code: 'process_gone', message: '进程 42 已退出', params: [['pid', '42']] }, 'en', 'The process (PID 42) is already gone — rescan'],
    ['a code without a text shows the core message', { code: 'added_later', message: '新的错误', params: [] }, 'en', '新的错误'],
    ['"internal" shows the core message', { code: 'internal', message: 'poisoned lock: another task failed inside' }, 'zh-CN', 'poisoned lock: another task failed inside'],
    ['a code named like an object property', { code: 'constructor', message: '原文' }, 'en', '原文'],
  ])('%s', (_why, raw, locale, expected) => {
    expect(errorText(toCommandError(raw), tTextIn(locale as 'en' | 'zh-CN'))).toBe(expected);
  });

  it.each([
    [{ code: 'process_gone', message: 'm', params: [['pid', '7']] }, 'The operation expired or the snapshot was refreshed — rescan and try again: The process (PID 7) is already gone — rescan'],
    [{ code: 'history_write_failed', message: 'm', params: [['operation', 'cache'], ['target', 't'], ['failure', 'f']] }, 'Nothing was done: the history entry for this action could not be written: The action failed and the history entry could not be written either (cache · t): f — check the History tab'],
    ['plain text', 'Action failed: plain text'],
  ])('wraps %j in the wording of its kind', (raw, expected) => {
    expect(opErrorText(toCommandError(raw), tTextIn('en'))).toBe(expected);
  });

  it('does not expand placeholders that arrive inside params', () => {
    const err = toCommandError({ code: 'delete_failed', message: 'm', params: [['reason', '{error}']] });
    expect(opErrorText(err, tTextIn('en'))).toBe('Action failed: Deletion failed: {error}');
  });
});
