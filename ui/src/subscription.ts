import { useEffect, useState } from 'preact/hooks';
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

/**
 * Subscriptions that serve one call (a scan and its progress events). Each is awaited before
 * the call starts, so no early event is missed, and ended when the call settles; whatever is
 * still open when the owner goes away is ended then, including a subscription that completes
 * after that.
 */
export class SubscriptionScope {
  private readonly open = new Set<() => void>();
  private disposed = false;

  /**
   * Subscribes and resolves with the function that ends the subscription (safe to call twice),
   * or null when subscribing failed; the failure is logged as "注册<name>监听失败".
   */
  async subscribe(pending: Promise<Unlisten>, name: string): Promise<(() => void) | null> {
    let unlisten: Unlisten;
    try {
      unlisten = await pending;
    } catch (err) {
      console.error(`注册${name}监听失败`, err);
      return null;
    }
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      this.open.delete(end);
      unlisten().catch((err) => console.error(`取消${name}监听失败`, err));
    };
    if (this.disposed) end();
    else this.open.add(end);
    return end;
  }

  /**
   * Runs `call` inside the subscription: subscribed first, ended after the call, whether it
   * succeeded or failed. A failure to subscribe does not stop the call.
   */
  async during<T>(pending: Promise<Unlisten>, name: string, call: () => Promise<T>): Promise<T> {
    const end = await this.subscribe(pending, name);
    try {
      return await call();
    } finally {
      end?.();
    }
  }

  /** Ends every open subscription, and every one that completes from now on. */
  dispose(): void {
    this.disposed = true;
    for (const end of [...this.open]) end();
  }
}

/** A subscription scope that lives as long as the component. */
export function useSubscriptionScope(): SubscriptionScope {
  const [scope] = useState(() => new SubscriptionScope());
  useEffect(() => () => scope.dispose(), [scope]);
  return scope;
}
