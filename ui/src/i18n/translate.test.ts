import { describe, expect, it } from 'vitest';
import { parseLocaleChoice } from '../storage';
import { DICTIONARIES, fillPlaceholders, lookup, pairsToParams, placeholderNames, resolveLocale, translate } from './translate';

const dict = {
  nav: { scan: 'Smart Scan' },
  greeting: 'Hello {name}, {count} new',
  plain: 'no params {here}',
  counted: '{count} {count:item|items} left',
};

describe('lookup', () => {
  it.each([
    ['nav.scan', 'Smart Scan'],
    ['nav.missing', 'nav.missing'],
    ['nav', 'nav'], // a table, not a text
    ['nav.scan.deeper', 'nav.scan.deeper'],
    ['constructor', 'constructor'],
    ['nav.constructor', 'nav.constructor'],
    ['__proto__', '__proto__'],
    ['nav.__proto__.toString', 'nav.__proto__.toString'],
    ['toString', 'toString'],
    ['', ''],
  ])('%j → %j', (key, expected) => {
    expect(lookup(dict, key)).toBe(expected);
  });

  it('reads own texts only, never inherited ones', () => {
    const withInherited = Object.assign(Object.create({ inherited: 'from the prototype' }), { own: 'mine' });
    expect(lookup(withInherited, 'own')).toBe('mine');
    expect(lookup(withInherited, 'inherited')).toBe('inherited');
  });
});

describe('placeholders', () => {
  it.each([
    ['no parameters leaves the text alone', 'plain', undefined, 'no params {here}'],
    ['a missing parameter keeps its braces', 'greeting', { name: 'Ann' }, 'Hello Ann, {count} new'],
    ['numbers become text', 'greeting', { name: 'Ann', count: 3 }, 'Hello Ann, 3 new'],
    ['values are not expanded again', 'greeting', { name: '{count}', count: 1 }, 'Hello {count}, 1 new'],
    ['inherited properties are not parameters', 'greeting', { count: 2 }, 'Hello {name}, 2 new'],
    ['an undefined value counts as missing', 'greeting', { name: undefined, count: 0 }, 'Hello {name}, 0 new'],
    ['a value with replacement patterns stays literal', 'greeting', { name: '$&$1', count: 1 }, 'Hello $&$1, 1 new'],
    ['one takes the singular', 'counted', { count: 1 }, '1 item left'],
    ['one sent as text takes the singular', 'counted', { count: ' 1' }, ' 1 item left'],
    ['zero takes the plural', 'counted', { count: 0 }, '0 items left'],
    ['eleven takes the plural', 'counted', { count: '11' }, '11 items left'],
    ['a word choice without its count stays as it is', 'counted', {}, '{count} {count:item|items} left'],
    ['a word choice in a value is not expanded', 'greeting', { name: '{count:item|items}', count: 1 }, 'Hello {count:item|items}, 1 new'],
  ])('%s', (_why, key, params, expected) => {
    expect(translate(dict, key, params as Record<string, unknown> | undefined)).toBe(expected);
  });

  it('fills only word-character names', () => {
    expect(fillPlaceholders('{a-b} {a_b} { c }', { 'a-b': 1, a_b: 2, c: 3 })).toBe('{a-b} 2 { c }');
    expect(placeholderNames('{a-b} {a_b} { c } {path}{a_b}')).toEqual(['a_b', 'path', 'a_b']);
  });

  it('turns pairs into parameters, later pairs winning', () => {
    const params = pairsToParams([
      ['name', 'first'],
      ['count', '1'],
      ['name', 'second'],
    ]);
    // A made-up dictionary: its key is not one of the product's.
    const greeting: string = 'greeting';
    expect(translate(dict, greeting, params)).toBe('Hello second, 1 new');
    expect(translate(dict, greeting, pairsToParams([['constructor', 'x']]))).toBe('Hello {name}, {count} new');
  });

  it('fills an application name into a cache label in both languages', () => {
    for (const d of Object.values(DICTIONARIES)) {
      expect(translate(d, 'cache.item.appCache', { app: 'Slack' })).toContain('Slack');
    }
  });
});

describe('language choice', () => {
  it.each([
    ['auto', 'zh-CN', 'zh-CN'],
    ['auto', 'zh-TW', 'zh-CN'],
    ['auto', 'ZH', 'zh-CN'],
    ['auto', 'en-US', 'en'],
    ['auto', 'fr-FR', 'en'],
    ['auto', '', 'zh-CN'],
    ['auto', undefined, 'zh-CN'],
    ['en', 'zh-CN', 'en'],
    ['zh-CN', 'en-US', 'zh-CN'],
  ] as const)('choice %s with browser %j → %s', (choice, browser, expected) => {
    expect(resolveLocale(choice, browser)).toBe(expected);
  });

  it.each([
    ['fr', 'zh-CN', 'zh-CN'],
    ['fr', 'en-GB', 'en'],
    [null, 'de', 'en'],
    ['EN', 'zh-CN', 'zh-CN'],
  ])('stored %j with browser %s counts as auto → %s', (stored, browser, expected) => {
    const choice = parseLocaleChoice(stored);
    expect(choice).toBe('auto');
    expect(resolveLocale(choice, browser)).toBe(expected);
  });
});
