import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import en from './en.json';
import fixedTexts from './fixed-texts.json';
import manifest from './keys.json';
import zhCN from './zh-CN.json';
import { lookup, type Dictionary } from './translate';

// keys.json is the checked-in list of every text key with the placeholders its text takes;
// fixed-texts.json holds the texts whose wording is fixed by the product.
const KEYS = manifest as Record<string, string[]>;
const DICTS: Array<[string, Dictionary]> = [
  ['en', en],
  ['zh-CN', zhCN],
];

function flatten(node: Dictionary, prefix = ''): Map<string, unknown> {
  const out = new Map<string, unknown>();
  for (const [name, value] of Object.entries(node)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'object' && value !== null) {
      for (const [k, v] of flatten(value as Dictionary, key)) out.set(k, v);
    } else {
      out.set(key, value);
    }
  }
  return out;
}

function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]))].sort();
}

describe('key manifest', () => {
  it('lists 517 keys in 25 families', () => {
    const keys = Object.keys(KEYS);
    expect(keys).toHaveLength(517);
    expect(new Set(keys.map((k) => k.split('.')[0])).size).toBe(25);
  });
});

describe.each(DICTS)('dictionary %s', (_name, dict) => {
  const flat = flatten(dict);

  it('holds exactly the manifest keys', () => {
    expect([...flat.keys()].sort()).toEqual(Object.keys(KEYS).sort());
  });

  it('has a non-empty text for every key', () => {
    const bad = [...flat].filter(([, v]) => typeof v !== 'string' || v.trim() === '').map(([k]) => k);
    expect(bad).toEqual([]);
  });

  it('uses exactly the placeholders of the manifest', () => {
    const bad = [...flat]
      .filter(([k, v]) => JSON.stringify(placeholders(String(v))) !== JSON.stringify([...KEYS[k]].sort()))
      .map(([k, v]) => `${k}: ${v}`);
    expect(bad).toEqual([]);
  });

  it('names the product "Tidora"', () => {
    expect(lookup(dict, 'common.appName')).toBe('Tidora');
  });
});

describe('fixed texts', () => {
  it.each(Object.entries(fixedTexts) as Array<[string, Record<string, string>]>)('%s matches word for word', (lang, texts) => {
    const dict = lang === 'en' ? en : zhCN;
    const mismatched = Object.entries(texts).filter(([key, text]) => lookup(dict, key) !== text);
    expect(mismatched).toEqual([]);
    expect(Object.keys(texts).length).toBeGreaterThan(lang === 'en' ? 250 : 30);
  });
});

// The core sends error codes and text keys that the page must be able to show. The build lists
// the codes the C++ sources define in <build>/error-codes.txt and the dotted text keys they send
// in <build>/text-keys.txt (one per line, tools/core_vocabulary.mjs); without those files only the
// error family of the manifest is checked.
describe('core vocabulary', () => {
  // Codes whose core message is shown as it stands, by design.
  const SHOWN_AS_MESSAGE = new Set(['internal']);
  const binaryDir = process.env.TIDORA_BINARY_DIR;

  function readList(name: string): string[] | null {
    if (!binaryDir) return null;
    const file = join(binaryDir, name);
    if (!existsSync(file)) return null;
    return readFileSync(file, 'utf8')
      .split('\n')
      .map((line) => line.trim())
      .filter((line) => line !== '' && !line.startsWith('#'));
  }

  it('has a text for every error code the core raises', () => {
    const codes =
      readList('error-codes.txt') ??
      Object.keys(KEYS)
        .filter((k) => k.startsWith('error.'))
        .map((k) => k.slice('error.'.length));
    expect(codes.length).toBeGreaterThan(0);
    for (const [name, dict] of DICTS) {
      const missing = codes.filter((code) => !SHOWN_AS_MESSAGE.has(code) && lookup(dict, `error.${code}`) === `error.${code}`);
      expect(missing, `${name}: add an error.<code> text, or list the code under SHOWN_AS_MESSAGE`).toEqual([]);
    }
  });

  it('has a text for every text key the core sends', () => {
    const keys = readList('text-keys.txt') ?? [];
    for (const [name, dict] of DICTS) {
      expect(keys.filter((key) => lookup(dict, key) === key), name).toEqual([]);
    }
  });

  it('leaves the deliberately untranslated codes without a text', () => {
    for (const [, dict] of DICTS) {
      for (const code of SHOWN_AS_MESSAGE) expect(lookup(dict, `error.${code}`)).toBe(`error.${code}`);
    }
  });
});
