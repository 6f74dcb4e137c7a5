import { describe, expect, it } from 'vitest';
import { matchesSearch, searchQuery } from './search';

describe('list search', () => {
  it.each([
    ['  Editor ', ['Code Editor'], true],
    ['editor', ['CODE EDITOR'], true],
    ['EDITOR', ['code editor'], true],
    ['  ', ['anything'], true],
    ['editor', [], false],
    ['edit or', ['Code Editor'], false],
    ['ß', ['Straße'], true],
  ])('%j in %j: %s', (text, fields, expected) => {
    expect(matchesSearch(searchQuery(text), fields)).toBe(expected);
  });
});
