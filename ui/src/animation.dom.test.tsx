// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FLASH_MS, useCountUp, useSuccessFlash } from './animation';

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

function Counter({ value }: { value: number }) {
  return <span>{useCountUp(value)}</span>;
}

let trigger: () => void = () => undefined;
function Flash() {
  const [visible, start] = useSuccessFlash();
  trigger = start;
  return <span>{visible ? 'shown' : 'hidden'}</span>;
}

const advance = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

describe('count-up', () => {
  it('eases towards a new value and lands on it after one second', () => {
    act(() => render(<Counter value={0} />, root));
    act(() => render(<Counter value={1000} />, root));
    advance(16);
    advance(500);
    const midway = Number(root.textContent);
    expect(midway).toBeGreaterThan(500);
    expect(midway).toBeLessThan(1000);
    advance(600);
    expect(root.textContent).toBe('1000');
  });

  it('sets the value at once when reduced motion is asked for', () => {
    reduceMotion = true;
    act(() => render(<Counter value={0} />, root));
    act(() => render(<Counter value={4096} />, root));
    expect(root.textContent).toBe('4096');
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
