// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FLASH_MS, useCountUp, useSuccessFlash, type CountUp } from './animation';

let root: HTMLElement;
let reduceMotion = false;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'] });
  reduceMotion = false;
  vi.spyOn(window, 'matchMedia').mockImplementation((query: string) => ({ matches: reduceMotion, media: query }) as MediaQueryList);
  root = document.createElement('div');
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

let counter: CountUp;
function Counter({ duration }: { duration?: number }) {
  counter = useCountUp(0, duration);
  return <span>{counter.value}</span>;
}

let trigger: () => void = () => undefined;
function Flash() {
  const [visible, start] = useSuccessFlash();
  trigger = start;
  return <span>{visible ? 'shown' : 'hidden'}</span>;
}

const advance = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

describe('count-up', () => {
  const shown = () => Number(root.textContent);

  it('eases towards a new value and lands on it after one second', () => {
    act(() => render(<Counter />, root));
    act(() => counter.countTo(1000));
    advance(16);
    advance(500);
    expect(shown()).toBeGreaterThan(500);
    expect(shown()).toBeLessThan(1000);
    advance(600);
    expect(shown()).toBe(1000);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('jumps without animating, also in the middle of a count, and counts on from there', () => {
    act(() => render(<Counter />, root));
    act(() => counter.countTo(5000));
    advance(300);
    act(() => counter.jumpTo(0));
    expect(shown()).toBe(0);
    advance(2000);
    expect(shown()).toBe(0);
    act(() => counter.countTo(2048));
    advance(16);
    expect(shown()).toBeLessThan(2048);
    advance(1100);
    expect(shown()).toBe(2048);
  });

  it.each([
    ['reduced motion is asked for', true, undefined],
    ['the duration is 0', false, 0],
  ])('sets the value at once when %s', (_why, reduce, duration) => {
    reduceMotion = reduce;
    act(() => render(<Counter duration={duration} />, root));
    act(() => counter.countTo(4096));
    expect(shown()).toBe(4096);
  });

  it('stops its animation frames on unmount', () => {
    act(() => render(<Counter />, root));
    act(() => counter.countTo(1000));
    advance(100);
    act(() => render(null, root));
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('success flash', () => {
  it('shows from the next frame and hides after its time', () => {
    act(() => render(<Flash />, root));
    act(() => trigger());
    expect(root.textContent).toBe('hidden');
    advance(20);
    expect(root.textContent).toBe('shown');
    advance(FLASH_MS);
    expect(root.textContent).toBe('hidden');
  });
});
