import { describe, expect, it } from 'vitest';
import { countUpValue } from './animation';

describe('count-up', () => {
  it.each([
    ['start', 0, 1000, 0, 0],
    ['a tenth in, eased out', 0, 1000, 100, 271],
    ['half way', 0, 1000, 500, 875],
    ['at the end', 0, 1000, 1000, 1000],
    ['past the end', 0, 1000, 5000, 1000],
    ['counting down', 1000, 0, 500, 125],
    ['whole units', 0, 3, 100, 1],
  ])('%s', (_why, from, to, elapsed, expected) => {
    expect(countUpValue(from, to, elapsed, 1000)).toBe(expected);
  });

  it('jumps to the value when the duration is 0', () => {
    expect(countUpValue(0, 42.4, 0, 0)).toBe(42);
  });
});
