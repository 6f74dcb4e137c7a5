// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mount, type Mounted } from '../testing/mount';
import { OVERSCAN_PX, rowsInBand, WindowedList } from './WindowedList';

describe('rows in a band', () => {
  // Rows of 10, 20, 30 and 40 px: tops at 0, 10, 30, 60; the list ends at 100.
  const offsets = [0, 10, 30, 60, 100];
  it.each([
    ['the whole list', -50, 500, { start: 0, end: 4 }],
    ['inside the first row', 2, 5, { start: 0, end: 1 }],
    ['from the end of one row to the start of the next', 10, 30, { start: 1, end: 2 }],
    ['across two rows', 25, 35, { start: 1, end: 3 }],
    ['past the end: none', 150, 200, { start: 4, end: 4 }],
    ['before the start: none', -50, -10, { start: 0, end: 0 }],
  ])('%s', (_why, top, bottom, range) => {
    expect(rowsInBand(offsets, top, bottom)).toEqual(range);
  });
  it('has no rows in an empty list', () => {
    expect(rowsInBand([0], 0, 100)).toEqual({ start: 0, end: 0 });
  });
});

// A page laid out by hand: a 600 px viewport that scrolls (.content), rows of ROW px each.
const ROW = 40;
const VIEW = 600;

describe('a windowed list in a laid-out page', () => {
  let shown: Mounted | null = null;
  let scroller: HTMLElement;
  // The scroller's position: a document without layout keeps scrollTop at 0.
  let scrolled = 0;
  const restore: Array<() => void> = [];

  beforeEach(() => {
    scrolled = 0;
    const define = (target: object, name: string, get: () => number) => {
      const old = Object.getOwnPropertyDescriptor(target, name);
      Object.defineProperty(target, name, { configurable: true, get });
      restore.push(() => (old ? Object.defineProperty(target, name, old) : delete (target as Record<string, unknown>)[name]));
    };
    define(document.documentElement, 'clientHeight', () => VIEW);
    define(window, 'innerHeight', () => VIEW);
    scroller = document.createElement('div');
    scroller.style.overflowY = 'auto';
    document.body.append(scroller);
    // The list starts at the top of the scroller; each row is ROW px high.
    const rect = vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const box = (top: number, height: number) => ({ top, bottom: top + height, height, left: 0, right: 0, width: 0, x: 0, y: top, toJSON: () => ({}) });
      if (this === scroller) return box(0, VIEW) as DOMRect;
      if (this.classList.contains('rows')) return box(-scrolled, 0) as DOMRect;
      return box(0, ROW) as DOMRect;
    });
    restore.push(() => rect.mockRestore());
  });

  afterEach(() => {
    shown?.unmount();
    shown = null;
    scroller.remove();
    while (restore.length > 0) restore.pop()!();
  });

  const items = Array.from({ length: 2000 }, (_, i) => i);
  // Every row ever drawn has been measured at ROW px; the others count at the estimate.
  const everDrawn = new Set<number>();
  const height = (list: HTMLElement) =>
    Number.parseFloat(list.style.paddingTop) + drawn(list).length * ROW + Number.parseFloat(list.style.paddingBottom);
  const expectedHeight = () => everDrawn.size * ROW + (items.length - everDrawn.size) * 25;
  const show = () => {
    everDrawn.clear();
    const ui = () => (
      <WindowedList
        class="rows"
        items={items}
        itemKey={(n) => n}
        estimate={25}
        renderItem={(n) => (
          everDrawn.add(n),
          <div key={n} class="row" data-n={n}>
            <input aria-label={`row ${n}`} />
          </div>
        )}
      />
    );
    shown = mount(ui());
    // Into the scrolling part of the page, as the frame places a page.
    scroller.append(shown.root);
    shown.rerender(ui());
    return shown.root.querySelector<HTMLElement>('.rows')!;
  };
  const drawn = (list: HTMLElement) => Array.from(list.querySelectorAll<HTMLElement>('.row'), (row) => Number(row.dataset.n));
  const scrollTo = (y: number) =>
    act(() => {
      scrolled = y;
      scroller.dispatchEvent(new Event('scroll'));
    });

  it('draws only the rows near the view, and pads for the rest at their measured height', () => {
    const list = show();
    const window = Math.ceil((VIEW + OVERSCAN_PX) / ROW);
    expect(drawn(list)).toEqual(items.slice(0, window));
    expect(list.style.paddingTop).toBe('0px');
    expect(height(list)).toBe(expectedHeight());

    // A jump far down (inside the list's padded height) draws a short run of rows where the
    // estimate places them.
    scrollTo(30_000);
    let rows = drawn(list);
    expect(rows.length).toBeLessThan(3 * window);
    expect(rows[0]).toBeGreaterThan(1000);
    expect(rows).toEqual(items.slice(rows[0], rows[0] + rows.length));
    expect(height(list)).toBe(expectedHeight());

    // Scrolled back up step by step, as a wheel does, every row on the way is measured: the
    // window then sits exactly around the visible rows.
    for (let y = 0; y < 1000 * ROW; y += VIEW / 2) scrollTo(y);
    scrollTo(1000 * ROW);
    rows = drawn(list);
    expect(rows[0]).toBe(1000 - OVERSCAN_PX / ROW);
    expect(rows.at(-1)).toBe(1000 + (VIEW + OVERSCAN_PX) / ROW - 1);
    expect(height(list)).toBe(expectedHeight());
  });

  it('keeps the row with keyboard focus drawn while the view scrolls away', () => {
    const list = show();
    const input = list.querySelector<HTMLInputElement>('[data-n="3"] input')!;
    act(() => {
      input.focus();
      input.dispatchEvent(new FocusEvent('focusin', { bubbles: true }));
    });
    scrollTo(30_000);
    const rows = drawn(list);
    expect(rows[0]).toBe(3);
    expect(rows[1]).toBeGreaterThan(1000);
    expect(document.activeElement).toBe(input);
  });
});

describe('a windowed list without layout', () => {
  it('draws every row', () => {
    const shown = mount(
      <WindowedList class="rows" items={[1, 2, 3]} itemKey={(n) => n} estimate={10} renderItem={(n) => <p key={n} class="row" />} />,
    );
    expect(shown.root.querySelectorAll('.row')).toHaveLength(3);
    shown.unmount();
  });
});
