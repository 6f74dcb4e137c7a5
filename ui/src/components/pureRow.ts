import { createElement, type Component, type FunctionComponent } from 'preact';

/** Whether two props objects hold different values under any key. */
function differs(a: object, b: object): boolean {
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  for (const key in x) if (!(key in y) || x[key] !== y[key]) return true;
  for (const key in y) if (!(key in x)) return true;
  return false;
}

/**
 * A list row that draws again only when one of its props changed: a long list redrawn for a
 * new order, a new selection or a newly measured height then redraws only the rows it must.
 * Callbacks passed to such a row must keep their identity between the list's draws.
 */
export function pureRow<P extends object>(row: FunctionComponent<P>): FunctionComponent<P> {
  function shouldUpdate(this: Component<P>, next: P): boolean {
    return differs(this.props, next);
  }
  function Pure(this: Component<P>, props: P) {
    this.shouldComponentUpdate = shouldUpdate;
    return createElement(row as FunctionComponent<object>, props);
  }
  Pure.displayName = `Pure(${row.displayName ?? row.name})`;
  return Pure as FunctionComponent<P>;
}
