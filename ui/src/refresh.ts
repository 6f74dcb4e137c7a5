// The refreshing load of the list pages (Processes, Applications): a load on mount, then one
// every REFRESH_MS while the page is not busy. A timed load is not started while another is
// still on its way, so a list that takes longer than the period to read still arrives (and the
// core is not asked again and again meanwhile); a forced load may overlap, and then only the
// newest one's outcome counts.
import { useEffect, useRef, useState } from 'preact/hooks';
import { toCommandError, type CommandError } from './errors';
import type { SnapshotEnvelope } from './types';

export const REFRESH_MS = 5000;
/**
 * How long after the process list the applications are asked for on their common beat: long
 * enough that the process list's call is under way first, short enough that its reading of the
 * process table (a pause of 200 ms) still runs, so the core answers both from that one reading.
 */
export const LIST_PHASE_MS = 100;

export interface RefreshingLoadOptions<T> {
  fetch: () => Promise<T>;
  /** Whether the page is busy now; read when a load starts and when its reply arrives. */
  isBusy: () => boolean;
  /** A reply that counts: the page replaces its rows (and clears its selection). */
  onKept: (value: T) => void;
  /** The newest load failed: the page keeps its rows and shows the error. */
  onFailed: (err: CommandError) => void;
  /**
   * The newest reply, held back because the page became busy: its rows are not shown, but the
   * core's snapshot is now this one (see actingSelection).
   */
  onHeldBack?: (value: T) => void;
  onLoading?: (loading: boolean) => void;
  intervalMs?: number;
  /** Each load of the timer starts this long after its beat (the one on start at once). */
  phaseMs?: number;
}

export class RefreshingLoad<T> {
  private newest = 0;
  private timer: ReturnType<typeof setInterval> | null = null;
  private phaseTimer: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private inFlight = 0;

  constructor(private readonly options: RefreshingLoadOptions<T>) {}

  /** Loads once and starts the timer. */
  start(): void {
    this.running = true;
    void this.load();
    this.syncTimer();
  }

  private timedLoad = (): void => {
    const phase = this.options.phaseMs ?? 0;
    if (phase <= 0) {
      void this.load();
    } else if (this.phaseTimer === null) {
      this.phaseTimer = setTimeout(() => {
        this.phaseTimer = null;
        void this.load();
      }, phase);
    }
  };

  /**
   * Skipped while the page is busy, or while another load is on its way, unless forced. A
   * reply is dropped when a newer load was
   * started since, or when the load was not forced and the page became busy meanwhile
   * (the user is looking at, or acting on, the rows it would replace).
   */
  load = async (force = false): Promise<void> => {
    if (!this.running || (!force && (this.inFlight > 0 || this.options.isBusy()))) return;
    const seq = ++this.newest;
    this.options.onLoading?.(true);
    let outcome: { value: T } | { error: CommandError };
    this.inFlight++;
    try {
      outcome = { value: await this.options.fetch() };
    } catch (err) {
      outcome = { error: toCommandError(err) };
    } finally {
      this.inFlight--;
    }
    if (!this.running || seq !== this.newest) return;
    this.options.onLoading?.(false);
    if (!force && this.options.isBusy()) {
      if ('value' in outcome) this.options.onHeldBack?.(outcome.value);
      return;
    }
    if ('value' in outcome) this.options.onKept(outcome.value);
    else this.options.onFailed(outcome.error);
  };

  /** Stops the timer while the page is busy and starts it again once it is not. */
  syncTimer(): void {
    const wanted = this.running && !this.options.isBusy();
    if (wanted && this.timer === null) {
      this.timer = setInterval(this.timedLoad, this.options.intervalMs ?? REFRESH_MS);
    } else if (!wanted && this.timer !== null) {
      clearInterval(this.timer);
      this.timer = null;
    }
  }

  /** Ends the timer; replies that arrive later are ignored. */
  dispose(): void {
    this.running = false;
    this.syncTimer();
    if (this.phaseTimer !== null) clearTimeout(this.phaseTimer);
    this.phaseTimer = null;
  }
}

export interface RefreshingLoadHook<T> {
  fetch: () => Promise<T>;
  busy: boolean;
  onKept: (value: T) => void;
  onFailed: (err: CommandError) => void;
  onHeldBack?: (value: T) => void;
  intervalMs?: number;
  phaseMs?: number;
  /**
   * Whether the page is shown (default true). A hidden page goes on loading, but only the
   * newest kept reply is held for it, and handed to `onKept` when it is shown again: nobody
   * sees its rows meanwhile.
   */
  active?: boolean;
}

/**
 * The refreshing load for a page component: starts on mount, follows `busy`, ends on unmount.
 * `load(true)` is the forced load (after an action, or the refresh button).
 */
export function useRefreshingLoad<T>(hook: RefreshingLoadHook<T>): { loading: boolean; load: (force?: boolean) => Promise<void> } {
  const latest = useRef(hook);
  latest.current = hook;
  const [loading, setLoading] = useState(false);
  const shelved = useRef<{ value: T } | null>(null);
  const [loader] = useState(
    () =>
      new RefreshingLoad<T>({
        fetch: () => latest.current.fetch(),
        isBusy: () => latest.current.busy,
        onKept: (value) => {
          if (latest.current.active === false) shelved.current = { value };
          else latest.current.onKept(value);
        },
        onFailed: (err) => latest.current.onFailed(err),
        onHeldBack: (value) => {
          // The newer reply is the core's snapshot now; an older shelved one must not replace it.
          shelved.current = null;
          latest.current.onHeldBack?.(value);
        },
        onLoading: setLoading,
        intervalMs: hook.intervalMs,
        phaseMs: hook.phaseMs,
      }),
  );
  useEffect(() => {
    loader.start();
    return () => loader.dispose();
  }, [loader]);
  useEffect(() => loader.syncTimer(), [loader, hook.busy]);
  useEffect(() => {
    if (hook.active === false || shelved.current === null) return;
    const { value } = shelved.current;
    shelved.current = null;
    latest.current.onKept(value);
  }, [hook.active]);
  return { loading, load: loader.load };
}

/**
 * The snapshot and keys to act on rows the user chose from the shown list. The core keeps one
 * list snapshot per kind, so a reply held back while the page was busy has replaced the shown
 * snapshot there: the action goes to that newer one when it still holds every chosen row (the
 * same process or application, by `same`), under its keys; otherwise to the shown one, which
 * the core then refuses as stale.
 */
export function actingSelection<R>(
  chosen: readonly R[],
  shownSnapshotId: string,
  heldBack: SnapshotEnvelope<R[]> | null,
  same: (shown: R, newer: R) => boolean,
  keyOf: (row: R) => string,
): { snapshotId: string; keys: string[] } {
  const shown = { snapshotId: shownSnapshotId, keys: chosen.map(keyOf) };
  if (heldBack === null) return shown;
  const keys: string[] = [];
  for (const row of chosen) {
    const match = heldBack.value.find((newer) => same(row, newer));
    if (match === undefined) return shown;
    keys.push(keyOf(match));
  }
  return { snapshotId: heldBack.snapshot_id, keys };
}
