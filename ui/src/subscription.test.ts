import { afterEach, describe, expect, it, vi } from 'vitest';
import { holdSubscription } from './subscription';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((ok) => setTimeout(ok, 0));

afterEach(() => vi.restoreAllMocks());

describe('held subscriptions', () => {
  it('ends the subscription when released', async () => {
    const unlisten = vi.fn(() => Promise.resolve());
    const release = holdSubscription(Promise.resolve(unlisten), '健康更新', () => undefined);
    await settle();
    expect(unlisten).not.toHaveBeenCalled();
    release();
    release();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it('ends at once a subscription that completes after its owner was torn down', async () => {
    const pending = deferred<() => Promise<void>>();
    const unlisten = vi.fn(() => Promise.resolve());
    const release = holdSubscription(pending.promise, '立即扫描', () => undefined);
    release();
    pending.resolve(unlisten);
    await settle();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it('logs a failure to end it with the subscription name, and reports a failure to subscribe', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const release = holdSubscription(Promise.resolve(() => Promise.reject('gone')), '一键优化', () => undefined);
    await settle();
    release();
    await settle();
    expect(log).toHaveBeenCalledWith('取消一键优化监听失败', 'gone');

    const onError = vi.fn();
    holdSubscription(Promise.reject('not allowed'), '健康更新', onError)();
    await settle();
    expect(onError).toHaveBeenCalledWith('not allowed');
  });
});
