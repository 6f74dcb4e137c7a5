// Window dragging from the page's own top areas (the title bar is an overlay).
import { startDragging } from './bridge';

const NO_DRAG = [
  'button',
  'input',
  'textarea',
  'select',
  'a',
  'label',
  'summary',
  '.card',
  'li',
  '[data-no-drag]',
  '[contenteditable]:not([contenteditable="false"])',
].join(',');

function holdsVisibleText(element: Element): boolean {
  for (const node of Array.from(element.childNodes)) {
    if (node.nodeType === Node.TEXT_NODE && (node.textContent ?? '').trim() !== '') return true;
  }
  return false;
}

/**
 * Which presses in a region may move the window:
 * - "open": any press outside a control, a card, a list item, editable or marked content, on an
 *   element that holds no visible text itself (the sidebar and the top bar);
 * - "self": only presses on the region itself, not on its children (the gutter);
 * - "background": only presses on the empty background of the content area: the area itself, a
 *   page's host or the page's own root element. Nothing a page draws inside its root (rows,
 *   lists, toolbars) can start a move, whatever its markup.
 */
export type DragRegion = 'open' | 'self' | 'background';

function isBackground(target: Element, region: Element): boolean {
  if (target === region || target.matches('[data-page-host]')) return true;
  return target.parentElement?.matches('[data-page-host]') ?? false;
}

/** Whether a press in a drag region should move the window. */
export function shouldStartDrag(event: MouseEvent, region: Element, kind: DragRegion = 'open'): boolean {
  if (event.button !== 0) return false;
  const target = event.target;
  if (!(target instanceof Element)) return false;
  if (kind === 'self' && target !== region) return false;
  if (kind === 'background' && !isBackground(target, region)) return false;
  if (target.closest(NO_DRAG)) return false;
  if (target instanceof HTMLElement && target.isContentEditable) return false;
  return !holdsVisibleText(target);
}

export function dragHandler(kind: DragRegion = 'open') {
  return (event: MouseEvent) => {
    if (!shouldStartDrag(event, event.currentTarget as Element, kind)) return;
    startDragging().catch((err) => console.error('拖动窗口失败', err));
  };
}
