import { afterEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_PREFS, mergePrefs, prefEnabled, PREFS_KEY, readLocaleChoice, readPrefs, writePrefs } from './storage';

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
  };
}

afterEach(() => vi.unstubAllGlobals());

describe('preferences', () => {
  it.each([
    ['nothing stored', null, DEFAULT_PREFS],
    ['an empty object', '{}', DEFAULT_PREFS],
    ['one key stored', '{"cleanupSoundEnabled":false}', { notifyOnCleanComplete: true, cleanupSoundEnabled: false }],
    ['both stored', '{"cleanupSoundEnabled":false,"notifyOnCleanComplete":false}', { notifyOnCleanComplete: false, cleanupSoundEnabled: false }],
    ['unreadable JSON', '{"cleanupSoundEnabled":fal', DEFAULT_PREFS],
    ['an array', '[false,false]', DEFAULT_PREFS],
    ['a non-boolean value', '{"notifyOnCleanComplete":"no"}', DEFAULT_PREFS],
    ['an unknown key', '{"theme":"dark"}', DEFAULT_PREFS],
  ])('%s', (_why, raw, expected) => {
    expect(mergePrefs(raw)).toEqual(expected);
  });

  it('writes the whole merged object', () => {
    const storage = memoryStorage({ [PREFS_KEY]: '{"notifyOnCleanComplete":false}' });
    vi.stubGlobal('window', { localStorage: storage });
    expect(writePrefs({ cleanupSoundEnabled: false })).toEqual({ notifyOnCleanComplete: false, cleanupSoundEnabled: false });
    expect(JSON.parse(storage.data.get(PREFS_KEY)!)).toEqual({ notifyOnCleanComplete: false, cleanupSoundEnabled: false });
  });

  it.each([
    [null, true],
    ['{"cleanupSoundEnabled":false}', false],
    ['{"cleanupSoundEnabled":0}', true],
    ['{"cleanupSoundEnabled":null}', true],
    ['garbage', true],
  ])('the sound check with %j stored → %s', (raw, on) => {
    vi.stubGlobal('window', { localStorage: memoryStorage(raw === null ? {} : { [PREFS_KEY]: raw }) });
    expect(prefEnabled('cleanupSoundEnabled')).toBe(on);
  });

  it('treats a storage that throws as empty, and survives a failed write', () => {
    const broken = {
      getItem: () => {
        throw new Error('SecurityError');
      },
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    };
    vi.stubGlobal('window', { localStorage: broken });
    expect(readPrefs()).toEqual(DEFAULT_PREFS);
    expect(readLocaleChoice()).toBe('auto');
    expect(() => writePrefs({ cleanupSoundEnabled: false })).not.toThrow();
    vi.stubGlobal('window', {
      get localStorage() {
        throw new Error('denied');
      },
    });
    expect(prefEnabled('notifyOnCleanComplete')).toBe(true);
  });
});
