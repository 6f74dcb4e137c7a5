// Values the page keeps in the web view's local storage. Storage can be unavailable or
// throw (quota, privacy settings); every access is guarded and a failure reads as "nothing
// stored".

export const LOCALE_KEY = 'tidora.locale.v1';
export const PREFS_KEY = 'tidora.prefs.v1';
export const WELCOME_KEY = 'tidora.welcome.seen';

export type LocaleChoice = 'auto' | 'zh-CN' | 'en';

export interface UiPrefs {
  notifyOnCleanComplete: boolean;
  cleanupSoundEnabled: boolean;
}

export const DEFAULT_PREFS: Readonly<UiPrefs> = { notifyOnCleanComplete: true, cleanupSoundEnabled: true };

export function readItem(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeItem(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Nothing to do: the value simply is not kept.
  }
}

export function parseLocaleChoice(stored: string | null): LocaleChoice {
  return stored === 'zh-CN' || stored === 'en' || stored === 'auto' ? stored : 'auto';
}

export function readLocaleChoice(): LocaleChoice {
  return parseLocaleChoice(readItem(LOCALE_KEY));
}

export function writeLocaleChoice(choice: LocaleChoice): void {
  writeItem(LOCALE_KEY, choice);
}

function parseStoredObject(raw: string | null): Record<string, unknown> {
  if (raw === null) return {};
  try {
    const value: unknown = JSON.parse(raw);
    return typeof value === 'object' && value !== null && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : {};
  } catch {
    return {};
  }
}

/** The stored preferences merged over the defaults; a missing or non-boolean value takes its default. */
export function mergePrefs(raw: string | null): UiPrefs {
  const stored = parseStoredObject(raw);
  const prefs = { ...DEFAULT_PREFS };
  for (const name of Object.keys(DEFAULT_PREFS) as Array<keyof UiPrefs>) {
    if (Object.prototype.hasOwnProperty.call(stored, name) && typeof stored[name] === 'boolean') {
      prefs[name] = stored[name] as boolean;
    }
  }
  return prefs;
}

export function readPrefs(): UiPrefs {
  return mergePrefs(readItem(PREFS_KEY));
}

/** Stores the whole merged object and returns it. */
export function writePrefs(change: Partial<UiPrefs>): UiPrefs {
  const prefs = { ...readPrefs(), ...change };
  writeItem(PREFS_KEY, JSON.stringify(prefs));
  return prefs;
}

/** The sound and notification checks: on unless stored as false. */
export function prefEnabled(name: keyof UiPrefs): boolean {
  return parseStoredObject(readItem(PREFS_KEY))[name] !== false;
}

export function welcomeSeen(): boolean {
  return readItem(WELCOME_KEY) === 'true';
}

export function markWelcomeSeen(): void {
  writeItem(WELCOME_KEY, 'true');
}
