import { describe, expect, it } from 'vitest';
import { irreversibleBlock, LARGE_ESTIMATE_BYTES, validityMinutes } from './confirm';

describe('validity minutes', () => {
  const now = 1_700_000_000_000;
  it.each([
    ['already expired', now - 1, 0],
    ['long expired', now - 3_600_000, 0],
    ['expiring now', now, 0],
    ['one millisecond left', now + 1, 1],
    ['exactly one minute', now + 60_000, 1],
    ['just over one minute', now + 60_001, 2],
    ['a fresh operation', now + 600_000, 10],
  ])('%s', (_why, expiresAt, minutes) => {
    expect(validityMinutes(expiresAt, now)).toBe(minutes);
  });
});

describe('irreversibility block', () => {
  it('is 10 GiB', () => {
    expect(LARGE_ESTIMATE_BYTES).toBe(10 * 1024 * 1024 * 1024);
  });

  it.each([
    ['small, not marked', 1024, false, { shown: false, largeWarning: false }],
    ['exactly 10 GiB', LARGE_ESTIMATE_BYTES, false, { shown: false, largeWarning: false }],
    ['one byte more', LARGE_ESTIMATE_BYTES + 1, false, { shown: true, largeWarning: true }],
    ['small, marked irreversible', 1024, true, { shown: true, largeWarning: false }],
    ['large and marked', LARGE_ESTIMATE_BYTES * 2, true, { shown: true, largeWarning: true }],
  ])('%s', (_why, bytes, marked, expected) => {
    expect(irreversibleBlock({ estimated_bytes: bytes }, marked)).toEqual(expected);
  });
});
