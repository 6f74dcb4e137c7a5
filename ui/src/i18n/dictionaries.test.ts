import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import en from './en.json';
import fixedTexts from './fixed-texts.json';
import manifest from './keys.json';
import zhCN from './zh-CN.json';
import { countChoiceNames, fillPlaceholders, lookup, translate, type Dictionary } from './translate';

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
  it('lists 528 keys in 25 families', () => {
    const keys = Object.keys(KEYS);
    expect(keys).toHaveLength(528);
    expect(new Set(keys.map((k) => k.split('.')[0])).size).toBe(25);
  });
});

describe.each(DICTS)('dictionary %s', (name, dict) => {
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

  it('chooses words only by counts the text takes, and only in English', () => {
    const bad = [...flat]
      .filter(([k, v]) => {
        const choices = countChoiceNames(String(v));
        return name === 'en' ? choices.some((count) => !KEYS[k].includes(count)) : choices.length > 0;
      })
      .map(([k, v]) => `${k}: ${v}`);
    expect(bad).toEqual([]);
  });

  it('names the product "Tidora"', () => {
    expect(lookup(dict, 'common.appName')).toBe('Tidora');
  });
});

describe('fixed texts', () => {
  // The fixed English wording is that of a count above one; a count of one takes the singular.
  const PLURAL = Object.fromEntries(Object.values(KEYS).flatMap((names) => names.map((name) => [name, 2])));

  it.each(Object.entries(fixedTexts) as Array<[string, Record<string, string>]>)('%s matches word for word', (lang, texts) => {
    const dict = lang === 'en' ? en : zhCN;
    const mismatched = Object.entries(texts).filter(
      ([key, text]) => lookup(dict, key) !== text && translate(dict, key, PLURAL) !== fillPlaceholders(text, PLURAL),
    );
    expect(mismatched).toEqual([]);
    expect(Object.keys(texts).length).toBeGreaterThan(lang === 'en' ? 250 : 30);
  });
});

describe('English counts', () => {
  // Every placeholder is either a count or not, so a new one has to be decided here.
  const COUNTS = new Set([
    'count', 'apps', 'processes', 'residues', 'minutes', 'min', 'h', 'day', 'done', 'total', 'ok', 'fail', 'failed',
    'protected', 'whitelisted', 'uptime_min', 'seconds',
  ]);
  const NOT_COUNTS = new Set([
    'app', 'error', 'failure', 'id', 'kind', 'label', 'name', 'new_pid', 'operation', 'output', 'path', 'pid', 'ports',
    'process', 'query', 'reason', 'size', 'stage', 'target', 'value', 'version',
  ]);
  const NOUNS = ['item', 'process', 'app', 'minute', 'target', 'file', 'resource', 'image', 'container', 'volume'];
  const plural = (noun: string) => (noun.endsWith('s') ? `${noun}es` : `${noun}s`);
  const SINGULARS = new Set(NOUNS);
  const PLURALS = new Set(NOUNS.map(plural));

  it('knows every placeholder as a count or not', () => {
    const names = new Set(Object.values(KEYS).flat());
    expect([...names].filter((name) => COUNTS.has(name) === NOT_COUNTS.has(name))).toEqual([]);
  });

  /**
   * The problems of one rendering: the word run after each number (up to three words, ending at
   * the first known noun) must take the singular after 1 and the plural after 2; a plural-looking
   * word that is not a known noun is reported, so a new counted noun cannot slip past.
   */
  function countProblems(text: string): string[] {
    const problems: string[] = [];
    for (const match of text.matchAll(/(?<![\w./])([12])((?: [A-Za-z-]+){1,3})/g)) {
      const one = match[1] === '1';
      for (const word of match[2].trim().split(' ')) {
        if (SINGULARS.has(word) || PLURALS.has(word)) {
          if (one !== SINGULARS.has(word)) problems.push(`"${match[0]}"`);
          break;
        }
        if (/[a-z]s$/.test(word) && !/ss$/.test(word)) {
          problems.push(`"${match[0]}": unknown noun "${word}"`);
          break;
        }
      }
    }
    return problems;
  }

  const counted = Object.entries(KEYS).filter(([, names]) => names.some((name) => COUNTS.has(name)));

  it('reads singular at 1 and plural at 2, for each count on its own', () => {
    expect(counted.length).toBeGreaterThan(30);
    const problems: string[] = [];
    for (const [key, names] of counted) {
      for (const turned of names.filter((name) => COUNTS.has(name))) {
        for (const [value, others] of [
          [1, 2],
          [2, 1],
        ]) {
          // Counts come as numbers from the page and as text from the core.
          for (const kind of [Number, String]) {
            const params = Object.fromEntries(
              names.map((name) => [name, COUNTS.has(name) ? kind(name === turned ? value : others) : `<${name}>`]),
            );
            const text = translate(en, key, params);
            problems.push(...countProblems(text).map((p) => `${key} (${turned}=${JSON.stringify(params[turned])}): ${text} — ${p}`));
          }
        }
      }
    }
    expect(problems).toEqual([]);
  });

  it('leaves the Chinese texts as they are for any count', () => {
    for (const [key, names] of counted) {
      const at = (value: number) => translate(zhCN, key, Object.fromEntries(names.map((name) => [name, value])));
      expect(at(1).replace(/1/g, '2'), key).toBe(at(2));
    }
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
