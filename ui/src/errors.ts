import type { ParamPairs } from './types';

export type ErrorKind = 'history' | 'forceOnly' | 'whitelisted' | 'stale' | 'failed';

/** The core's error record as the page keeps it, with the kind the page derives from its code. */
export interface CommandError {
  code: string;
  message: string;
  params: ParamPairs;
  kind: ErrorKind;
}

// Tested in order, first match wins; every other code is "failed".
export const CLASSIFICATION_CODE_SETS: ReadonlyArray<readonly [ErrorKind, ReadonlySet<string>]> = [
  ['history', new Set(['history_write_failed'])],
  ['forceOnly', new Set(['protected_force_only'])],
  ['whitelisted', new Set(['whitelisted_process_cannot_terminate'])],
  [
    'stale',
    new Set([
      'snapshot_stale',
      'operation_used_or_expired',
      'operation_snapshot_stale',
      'selection_missing',
      'app_no_quittable_process',
      'process_gone',
      'process_pid_reused',
      'process_identity_changed',
      'process_protection_changed',
      'app_no_terminable_process',
      'app_child_not_in_app',
      'residue_recheck_count_mismatch',
      'app_gone',
      'app_bundle_id_changed',
      'app_name_changed',
      'residue_not_in_app',
      'residue_gone',
      'residue_path_changed',
      'docker_inventory_changed',
      'docker_resource_gone',
      'docker_id_reused',
      'docker_referenced_changed',
    ]),
  ],
];

export function classifyError(code: string): ErrorKind {
  for (const [kind, codes] of CLASSIFICATION_CODE_SETS) {
    if (codes.has(code)) return kind;
  }
  return 'failed';
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

function readParams(value: unknown): ParamPairs {
  if (!Array.isArray(value)) return [];
  const pairs: ParamPairs = [];
  for (const pair of value) {
    if (!Array.isArray(pair) || pair.length !== 2) return [];
    const [name, text] = pair;
    if (typeof name !== 'string' || typeof text !== 'string') return [];
    pairs.push([name, text]);
  }
  return pairs;
}

/** Turns anything a command rejected with into the page's error record. */
export function toCommandError(err: unknown): CommandError {
  if (isObject(err) && typeof err.code === 'string' && typeof err.message === 'string') {
    return { code: err.code, message: err.message, params: readParams(err.params), kind: classifyError(err.code) };
  }
  let message = '';
  if (typeof err === 'string') message = err;
  else if (isObject(err) && typeof err.message === 'string') message = err.message;
  else if (err !== undefined && err !== null) message = String(err);
  return { code: 'internal', message, params: [], kind: 'failed' };
}

type TranslatePairs = (key: string, pairs?: ParamPairs | null) => string;

/** The page's own text for the error's code, or the core's message when there is none. */
export function errorText(err: CommandError, tText: TranslatePairs): string {
  const key = `error.${err.code}`;
  const text = tText(key, err.params);
  return text === key ? err.message : text;
}

/** How the pages show a failed action: "opError.<kind>" around the error's text. */
export function opErrorText(err: CommandError, tText: TranslatePairs): string {
  return tText(`opError.${err.kind}`, [['error', errorText(err, tText)]]);
}

/** How a failed load or scan is shown: always the "failed" wording, whatever the code. */
export function loadErrorText(err: CommandError, tText: TranslatePairs): string {
  return tText('opError.failed', [['error', errorText(err, tText)]]);
}
