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
 * Whether a press in a drag region should move the window. With `selfOnly` the region reacts
 * only to presses on itself, not on its children.
 */
export function shouldStartDrag(event: MouseEvent, region: Element, selfOnly = false): boolean {
  if (event.button !== 0) return false;
  const target = event.target;
  if (!(target instanceof Element)) return false;
  if (selfOnly && target !== region) return false;
  if (target.closest(NO_DRAG)) return false;
  if (target instanceof HTMLElement && target.isContentEditable) return false;
  return !holdsVisibleText(target);
}

export function dragHandler(selfOnly = false) {
  return (event: MouseEvent) => {
    if (!shouldStartDrag(event, event.currentTarget as Element, selfOnly)) return;
    startDragging().catch((err) => console.error('拖动窗口失败', err));
  };
}
