import type { TextKey } from './i18n';
import type { OperationKind, PrepareReply } from './types';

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

/** The dialog's title names what the operation does: a clean-up, a termination or a quit. */
export function confirmTitleKey(kind: OperationKind): TextKey {
  if (kind === 'process' || kind === 'app_terminate') return 'opConfirm.titleTerminate';
  if (kind === 'app_graceful_quit') return 'opConfirm.titleQuit';
  return 'opConfirm.title';
}

/** Terminations and quits free no disk space, so they carry no reclaim estimate. */
export function reclaimsSpace(kind: OperationKind): boolean {
  return kind !== 'process' && kind !== 'app_terminate' && kind !== 'app_graceful_quit';
}
