// Dictionary look-up and placeholder filling, shared by the language provider and by the
// clean-up notification (which is written in the stored language, not the rendered one).
import en from './en.json';
import zhCN from './zh-CN.json';
import type { LocaleChoice } from '../storage';
import type { ParamPairs } from '../types';
import type { KeyArg } from './keys';

export type Locale = 'zh-CN' | 'en';

export interface Dictionary {
  readonly [name: string]: string | Dictionary;
}

export const DICTIONARIES: Readonly<Record<Locale, Dictionary>> = { 'zh-CN': zhCN, en };

export type Params = Readonly<Record<string, unknown>>;

const own = (object: object, name: string) => Object.prototype.hasOwnProperty.call(object, name);

/** The text under a dotted key, or the key itself when there is none. */
export function lookup(dictionary: Dictionary, key: string): string {
  let node: string | Dictionary = dictionary;
  for (const name of key.split('.')) {
    // Own properties only: "constructor" or "__proto__" must not reach Object.prototype.
    if (typeof node !== 'object' || !own(node, name)) return key;
    node = node[name];
  }
  return typeof node === 'string' ? node : key;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

/**
 * Replaces each "{name}" by its parameter in one pass, so a value that itself contains
 * "{name}" is never expanded again. A placeholder without a parameter stays as it is.
 */
export function fillPlaceholders(text: string, params?: Params): string {
  if (params === undefined) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    own(params, name) && params[name] !== undefined ? String(params[name]) : whole,
  );
}

/** The names of the placeholders a text holds, in order ("{size} of {count}" → size, count). */
export function placeholderNames(text: string): string[] {
  return Array.from(text.matchAll(PLACEHOLDER), (match) => match[1]);
}

export function translate<K extends string>(dictionary: Dictionary, key: KeyArg<K>, params?: Params): string {
  return fillPlaceholders(lookup(dictionary, key), params);
}

/** Name/value pairs as a parameter object; a later pair wins over an earlier one. */
export function pairsToParams(pairs: ParamPairs | null | undefined): Record<string, string> {
  const params: Record<string, string> = Object.create(null);
  for (const [name, value] of pairs ?? []) params[name] = value;
  return params;
}

/** "auto" follows the browser: Chinese for a "zh…" language or none at all, else English. */
export function resolveLocale(choice: LocaleChoice, browserLanguage: string | null | undefined): Locale {
  if (choice !== 'auto') return choice;
  return (browserLanguage || 'zh-CN').toLowerCase().startsWith('zh') ? 'zh-CN' : 'en';
}

export function browserLanguage(): string | undefined {
  return typeof navigator === 'undefined' ? undefined : navigator.language;
}
