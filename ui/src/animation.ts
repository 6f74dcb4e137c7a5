import { useEffect, useRef, useState } from 'preact/hooks';

export const FLASH_MS = 800;
export const COUNT_UP_MS = 1000;

/** The value shown `elapsedMs` into a count-up, with a cubic ease-out, in whole units. */
export function countUpValue(from: number, to: number, elapsedMs: number, durationMs: number): number {
  if (durationMs <= 0 || elapsedMs >= durationMs) return Math.round(to);
  const progress = Math.max(0, elapsedMs) / durationMs;
  const eased = 1 - Math.pow(1 - progress, 3);
  return Math.round(from + (to - from) * eased);
}

function prefersReducedMotion(): boolean {
  try {
    return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  } catch {
    return false;
  }
}

export interface CountUp {
  /** The value shown now. */
  value: number;
  /** Counts from the shown value to `target` in COUNT_UP_MS, with a cubic ease-out. */
  countTo: (target: number) => void;
  /** Shows `target` at once, ending a count that is running. */
  jumpTo: (target: number) => void;
}

/**
 * An amount that counts up (or down) to a new value. With reduced motion asked for, or a
 * duration of 0, every count is a jump.
 */
export function useCountUp(initial = 0, durationMs = COUNT_UP_MS): CountUp {
  const [value, setValue] = useState(initial);
  const state = useRef({ shown: initial, frame: null as number | null, durationMs });
  state.current.durationMs = durationMs;

  const [controls] = useState(() => {
    const s = state.current;
    const stop = () => {
      if (s.frame !== null) cancelAnimationFrame(s.frame);
      s.frame = null;
    };
    const show = (next: number) => {
      s.shown = next;
      setValue(next);
    };
    return {
      stop,
      jumpTo: (target: number) => {
        stop();
        show(target);
      },
      countTo: (target: number) => {
        stop();
        const from = s.shown;
        const duration = s.durationMs;
        if (from === target || duration <= 0 || prefersReducedMotion()) {
          show(target);
          return;
        }
        let startedAt: number | null = null;
        const step = (now: number) => {
          startedAt ??= now;
          show(countUpValue(from, target, now - startedAt, duration));
          s.frame = now - startedAt < duration ? requestAnimationFrame(step) : null;
        };
        s.frame = requestAnimationFrame(step);
      },
    };
  });

  useEffect(() => controls.stop, [controls]);
  return { value, countTo: controls.countTo, jumpTo: controls.jumpTo };
}

/**
 * Drives the full-window success flash: each call of the returned trigger shows it from the
 * next animation frame for FLASH_MS.
 */
export function useSuccessFlash(): [boolean, () => void] {
  const [visible, setVisible] = useState(false);
  const [runs, setRuns] = useState(0);

  useEffect(() => {
    if (runs === 0) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      setVisible(true);
      timer = setTimeout(() => setVisible(false), FLASH_MS);
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== undefined) clearTimeout(timer);
      setVisible(false);
    };
  }, [runs]);

  return [visible, () => setRuns((n) => n + 1)];
}
