import type { PrepareReply } from './types';

/** Estimates above this (10 GiB) always carry the irreversibility block and a warning. */
export const LARGE_ESTIMATE_BYTES = 10 * 1024 ** 3;

/** Whole minutes the prepared operation stays valid, rounded up; 0 once it expired. */
export function validityMinutes(expiresAtMs: number, nowMs: number): number {
  return Math.max(0, Math.ceil((expiresAtMs - nowMs) / 60_000));
}

export interface IrreversibleBlock {
  shown: boolean;
  largeWarning: boolean;
}

export function irreversibleBlock(reply: Pick<PrepareReply, 'estimated_bytes'>, markedIrreversible: boolean): IrreversibleBlock {
  const large = reply.estimated_bytes > LARGE_ESTIMATE_BYTES;
  return { shown: markedIrreversible || large, largeWarning: large };
}
