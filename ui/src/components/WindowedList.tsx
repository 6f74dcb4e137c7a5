import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';

/**
 * A long list that draws only the rows near the visible part of the page: the rows above and
 * below stand in as padding of the list's own element, sized from the rows' measured heights
 * (an estimate until a row has been drawn once). Sorting, filtering or showing a page then costs
 * the same with fifty rows or two thousand.
 *
 * The row holding keyboard focus is always drawn, so focus never falls out of the list while
 * the page scrolls; a row that takes focus by Tab is scrolled into view by the engine, and the
 * drawn window follows. Where the page has no layout (a document without a viewport), every
 * row is drawn.
 */

/** Drawn beyond the visible part, above and below, in pixels: keeps scrolling and Tab smooth. */
export const OVERSCAN_PX = 800;

export interface WindowedListProps<T> {
  items: readonly T[];
  itemKey: (item: T) => string | number;
  /** Draws one row as exactly one element (keyed by the caller). */
  renderItem: (item: T) => ComponentChildren;
  /** A row's height before it has been drawn, in pixels. */
  estimate: number;
  /** The list's own element: its children are the rows. */
  as?: 'div' | 'ul';
  class?: string;
  role?: 'rowgroup' | 'list';
}

interface Range {
  start: number;
  end: number;
}

/** The nearest ancestor that scrolls, else the document's scrolling element. */
function scrollParent(el: HTMLElement): HTMLElement {
  for (let node = el.parentElement; node; node = node.parentElement) {
    const { overflowY } = getComputedStyle(node);
    if (overflowY === 'auto' || overflowY === 'scroll') return node;
  }
  return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

/** Whether the page is laid out at all (a test document is not). */
const hasLayout = () => document.documentElement.clientHeight > 0;

/** The first index whose row ends below `y`, by binary search over the rows' top offsets. */
export function firstEndingBelow(offsets: readonly number[], y: number): number {
  // offsets has one more entry than there are rows: offsets[i + 1] is where row i ends.
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/** The rows [start, end) that meet the band [top, bottom), given the rows' top offsets. */
export function rowsInBand(offsets: readonly number[], top: number, bottom: number): Range {
  const count = offsets.length - 1;
  if (count <= 0) return { start: 0, end: 0 };
  const start = firstEndingBelow(offsets, top);
  let end = start;
  while (end < count && offsets[end] < bottom) end++;
  return { start, end };
}

export function WindowedList<T>({ items, itemKey, renderItem, estimate, as = 'div', class: className, role }: WindowedListProps<T>) {
  const listRef = useRef<HTMLElement>(null);
  // The ancestor that scrolls the list, once known.
  const scroller = useRef<HTMLElement | null>(null);
  // Measured heights by row key; a new measurement bumps `measured` so the offsets follow.
  const heights = useRef(new Map<string | number, number>());
  const [measured, setMeasured] = useState(0);
  const [range, setRange] = useState<Range | null>(() =>
    hasLayout() ? { start: 0, end: Math.ceil((window.innerHeight + OVERSCAN_PX) / estimate) } : null,
  );
  const [focusKey, setFocusKey] = useState<string | number | null>(null);
  // The row index of each child drawn last (-1 for the gap), for matching children to rows.
  const drawnOrder = useRef<number[]>([]);

  const keys = useMemo(() => items.map(itemKey), [items, itemKey]);
  const offsets = useMemo(() => {
    const out = new Array<number>(keys.length + 1);
    out[0] = 0;
    for (let i = 0; i < keys.length; i++) out[i + 1] = out[i] + (heights.current.get(keys[i]) ?? estimate);
    return out;
    // `measured` stands for the contents of `heights`.
  }, [keys, estimate, measured]);

  // Works out which rows meet the visible band; called after each draw and on every scroll.
  const place = () => {
    const list = listRef.current;
    if (!list) return;
    if (!hasLayout()) {
      setRange(null);
      return;
    }
    const parent = scroller.current ?? scrollParent(list);
    const view = parent === document.documentElement ? { top: 0, bottom: window.innerHeight } : parent.getBoundingClientRect();
    const listTop = list.getBoundingClientRect().top + parseFloat(getComputedStyle(list).borderTopWidth || '0');
    const next = rowsInBand(offsets, view.top - listTop - OVERSCAN_PX, view.bottom - listTop + OVERSCAN_PX);
    setRange((old) => (old && old.start === next.start && old.end === next.end ? old : next));
  };

  // After each draw: measure the drawn rows, then place the window again.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list || !hasLayout()) return;
    let changed = false;
    const drawn = list.children;
    for (let j = 0; j < drawn.length; j++) {
      const rowKey = keys[drawnOrder.current[j]];
      if (rowKey === undefined) continue;
      const height = drawn[j].getBoundingClientRect().height;
      if (height > 0 && heights.current.get(rowKey) !== height) {
        heights.current.set(rowKey, height);
        changed = true;
      }
    }
    if (changed) setMeasured((n) => n + 1);
    else place();
  });

  // Scrolling and resizing place the window with the newest rows: subscribed once the page is
  // laid out, again only when the list has moved under another scroller, and ended with the list.
  const placeNow = useRef(place);
  placeNow.current = place;
  const unsubscribe = useRef<(() => void) | null>(null);
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list || !hasLayout()) return;
    const parent = scrollParent(list);
    if (unsubscribe.current && parent === scroller.current) return;
    unsubscribe.current?.();
    scroller.current = parent;
    const target: EventTarget = parent === document.documentElement ? window : parent;
    const onMove = () => placeNow.current();
    target.addEventListener('scroll', onMove, { passive: true });
    window.addEventListener('resize', onMove);
    unsubscribe.current = () => {
      target.removeEventListener('scroll', onMove);
      window.removeEventListener('resize', onMove);
    };
  });
  useLayoutEffect(() => () => unsubscribe.current?.(), []);

  let { start, end } = range ?? { start: 0, end: items.length };
  start = Math.min(start, items.length);
  end = Math.min(end, items.length);
  // The focused row outside the window is drawn at its place, with a gap standing in for the
  // rows between it and the window.
  let focused = focusKey === null ? -1 : keys.indexOf(focusKey);
  if (focused >= start && focused < end) focused = -1;
  const Tag = as;
  const Gap = as === 'ul' ? 'li' : 'div';
  const order: number[] = [];
  const rows: ComponentChildren[] = [];
  const gap = (height: number) => {
    order.push(-1);
    rows.push(<Gap key="window-gap" class="window-gap" aria-hidden="true" style={{ height: `${height}px` }} />);
  };
  const draw = (i: number) => {
    order.push(i);
    rows.push(renderItem(items[i]));
  };
  let top = offsets[start];
  let bottom = offsets[items.length] - offsets[end];
  if (focused >= 0 && focused < start) {
    top = offsets[focused];
    draw(focused);
    gap(offsets[start] - offsets[focused + 1]);
  }
  for (let i = start; i < end; i++) draw(i);
  if (focused >= end) {
    gap(offsets[focused] - offsets[end]);
    draw(focused);
    bottom = offsets[items.length] - offsets[focused + 1];
  }
  drawnOrder.current = order;

  const style = range ? { paddingTop: `${top}px`, paddingBottom: `${bottom}px` } : undefined;
  // The list's children are its drawn rows, one element each, and at most one gap.
  const rowKeyOf = (target: EventTarget | null): string | number | null => {
    const list = listRef.current;
    if (!list || !(target instanceof Node)) return null;
    const j = Array.from(list.children).findIndex((row) => row.contains(target));
    return j < 0 ? null : (keys[drawnOrder.current[j]] ?? null);
  };
  return (
    <Tag
      ref={listRef as never}
      class={className}
      role={role}
      style={style}
      onFocusIn={(event) => setFocusKey(rowKeyOf(event.target))}
      onFocusOut={(event) => {
        if (rowKeyOf(event.relatedTarget) === null) setFocusKey(null);
      }}
    >
      {rows}
    </Tag>
  );
}
