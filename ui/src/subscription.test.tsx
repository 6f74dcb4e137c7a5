// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { onCacheScanProgress, scanCache } from './commands';
import { holdSubscription, SubscriptionScope, useSubscriptionScope } from './subscription';
import { deferred, FakeIpc } from './testing/fakeIpc';
import type { ScanProgress } from './types';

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

describe('subscriptions that serve one call', () => {
  let ipc: FakeIpc;
  beforeEach(() => {
    ipc = new FakeIpc();
    window.__TIDORA_IPC__ = ipc;
  });
  afterEach(() => {
    delete window.__TIDORA_IPC__;
  });

  const cmds = () => ipc.calls.map((c) => (c.cmd === 'plugin:event|listen' || c.cmd === 'plugin:event|unlisten' ? `${c.cmd} ${c.args.event}` : c.cmd));
  const progress: ScanProgress = { stage: 'scanStage.npmCache', state: 'done', item_count: 1, found_bytes: 10 };

  it('is made before the call it serves, and ended once the call succeeded', async () => {
    const listening = ipc.defer<number>('plugin:event|listen');
    ipc.answers.scan_cache = () => {
      ipc.emit('cache-scan-progress', progress);
      return 'reply';
    };
    const seen: ScanProgress[] = [];
    const done = new SubscriptionScope().during(onCacheScanProgress((p) => seen.push(p)), '缓存扫描进度', scanCache);
    await settle();
    expect(cmds()).toEqual(['plugin:event|listen cache-scan-progress']);
    listening.resolve(7);
    await expect(done).resolves.toBe('reply');
    expect(seen).toEqual([progress]);
    expect(cmds()).toEqual(['plugin:event|listen cache-scan-progress', 'scan_cache', 'plugin:event|unlisten cache-scan-progress']);
    ipc.emit('cache-scan-progress', progress);
    expect(seen).toHaveLength(1);
  });

  it('is ended when the call fails, and the failure reaches the caller', async () => {
    ipc.answers.scan_cache = () => {
      throw { code: 'internal', message: 'scan failed' };
    };
    await expect(new SubscriptionScope().during(onCacheScanProgress(() => undefined), '缓存扫描进度', scanCache)).rejects.toEqual({
      code: 'internal',
      message: 'scan failed',
    });
    expect(cmds()).toEqual(['plugin:event|listen cache-scan-progress', 'scan_cache', 'plugin:event|unlisten cache-scan-progress']);
  });

  it('lets the call run without progress when subscribing fails', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    ipc.answers['plugin:event|listen'] = () => {
      throw 'not allowed';
    };
    ipc.answers.scan_cache = () => 'reply';
    await expect(new SubscriptionScope().during(onCacheScanProgress(() => undefined), '缓存扫描进度', scanCache)).resolves.toBe('reply');
    expect(log).toHaveBeenCalledWith('注册缓存扫描进度监听失败', 'not allowed');
    expect(cmds()).toEqual(['plugin:event|listen cache-scan-progress', 'scan_cache']);
  });

  it('is ended when its owner unmounts during the call, or at once when it completes afterwards', async () => {
    const scanning = ipc.defer<string>('scan_cache');
    let scope: SubscriptionScope | null = null;
    function Owner() {
      scope = useSubscriptionScope();
      return null;
    }
    const root = document.createElement('div');
    act(() => render(<Owner />, root));
    const running = scope!.during(onCacheScanProgress(() => undefined), '缓存扫描进度', scanCache);
    await settle();
    expect(cmds()).toEqual(['plugin:event|listen cache-scan-progress', 'scan_cache']);
    act(() => render(null, root));
    expect(cmds()).toContain('plugin:event|unlisten cache-scan-progress');

    // Subscribed only after the owner went away: ended at once, exactly once.
    const late = ipc.defer<number>('plugin:event|listen');
    const end = scope!.subscribe(onCacheScanProgress(() => undefined), '缓存扫描进度');
    late.resolve(9);
    await end;
    scanning.resolve('reply');
    await running;
    expect(cmds().filter((c) => c.startsWith('plugin:event|unlisten'))).toHaveLength(2);
  });
});
