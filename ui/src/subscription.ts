import type { Unlisten } from './bridge';

/**
 * Keeps an event subscription for as long as its owner lives. The returned function ends it;
 * a subscription that completes after that is ended at once. Failures to end one are logged
 * as "取消<name>监听失败"; a failure to subscribe goes to `onSubscribeError`.
 */
export function holdSubscription(
  pending: Promise<Unlisten>,
  name: string,
  onSubscribeError: (err: unknown) => void,
): () => void {
  let disposed = false;
  let unlisten: Unlisten | null = null;
  const end = (fn: Unlisten) => {
    fn().catch((err) => console.error(`取消${name}监听失败`, err));
  };
  pending.then(
    (fn) => {
      if (disposed) end(fn);
      else unlisten = fn;
    },
    (err) => onSubscribeError(err),
  );
  return () => {
    if (disposed) return;
    disposed = true;
    if (unlisten) end(unlisten);
  };
}
