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

/** Counts up (or down) from the previous value to `target` whenever it changes. */
export function useCountUp(target: number, durationMs = COUNT_UP_MS): number {
  const [shown, setShown] = useState(target);
  const shownRef = useRef(target);
  shownRef.current = shown;

  useEffect(() => {
    const from = shownRef.current;
    if (from === target) return;
    if (durationMs <= 0 || prefersReducedMotion()) {
      setShown(target);
      return;
    }
    let frame = 0;
    let startedAt: number | null = null;
    const step = (now: number) => {
      startedAt ??= now;
      const value = countUpValue(from, target, now - startedAt, durationMs);
      setShown(value);
      if (now - startedAt < durationMs) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [target, durationMs]);

  return shown;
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
