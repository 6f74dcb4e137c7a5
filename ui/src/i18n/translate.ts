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
 * A placeholder, or a count's word choice "{name:one|other}": the English texts say
 * "{count} {count:item|items}" so that a count of 1 reads "1 item". Chinese has no plural and
 * never uses the choice.
 */
const PLACEHOLDER_OR_CHOICE = /\{([A-Za-z0-9_]+)(?::([^{}|]*)\|([^{}|]*))?\}/g;

/** English takes the singular for exactly one, also when the core sends the count as text. */
function isOne(value: unknown): boolean {
  return typeof value === 'number' ? value === 1 : String(value).trim() === '1';
}

/**
 * Replaces each "{name}" by its parameter, and each "{name:one|other}" by the word that fits the
 * parameter's count, in one pass, so a value that itself contains "{name}" is never expanded
 * again. A placeholder or choice without a parameter stays as it is.
 */
export function fillPlaceholders(text: string, params?: Params): string {
  if (params === undefined) return text;
  return text.replace(PLACEHOLDER_OR_CHOICE, (whole, name: string, one?: string, other?: string) => {
    if (!own(params, name) || params[name] === undefined) return whole;
    const value = params[name];
    if (one === undefined || other === undefined) return String(value);
    return isOne(value) ? one : other;
  });
}

/** The names of the counts whose word a text chooses ("{count:item|items}" → count). */
export function countChoiceNames(text: string): string[] {
  return Array.from(text.matchAll(PLACEHOLDER_OR_CHOICE))
    .filter((match) => match[2] !== undefined)
    .map((match) => match[1]);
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
