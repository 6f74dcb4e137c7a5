import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { notifyCleanComplete } from './notify';
import { LOCALE_KEY, PREFS_KEY } from './storage';
import { FakeIpc } from './testing/fakeIpc';

let ipc: FakeIpc;
let stored: Record<string, string>;

function setUp(webPermission: NotificationPermission | undefined, platformGranted: boolean, requestAnswer: string) {
  ipc.answers['plugin:notification|is_permission_granted'] = () => platformGranted;
  ipc.answers['plugin:notification|request_permission'] = () => requestAnswer;
  if (webPermission !== undefined) vi.stubGlobal('Notification', { permission: webPermission });
}

const sent = () => ipc.calls.filter((c) => c.cmd === 'plugin:notification|notify').map((c) => c.args.options);
const asked = () => ipc.calls.filter((c) => c.cmd === 'plugin:notification|request_permission').length;

beforeEach(() => {
  ipc = new FakeIpc();
  stored = { [LOCALE_KEY]: 'en' };
  vi.stubGlobal('window', { __TIDORA_IPC__: ipc, localStorage: { getItem: (k: string) => stored[k] ?? null } });
  vi.stubGlobal('navigator', { language: 'en-US' });
});
afterEach(() => vi.unstubAllGlobals());

describe('clean-up notification', () => {
  it('sends nothing when the preference is off', async () => {
    stored[PREFS_KEY] = '{"notifyOnCleanComplete":false}';
    setUp('granted', true, 'granted');
    await notifyCleanComplete({ reclaimedBytes: 1024, succeeded: 1 });
    expect(ipc.calls).toEqual([]);
  });

  it.each([
    ['web view granted', 'granted', false, 'denied', 0, 1],
    ['web view denied, request granted', 'denied', true, 'granted', 1, 1],
    ['web view denied, request refused', 'denied', true, 'denied', 1, 0],
    ['undecided, platform granted', 'default', true, 'denied', 0, 1],
    ['no web permission, platform granted', undefined, true, 'denied', 0, 1],
    ['undecided, request dismissed', 'default', false, 'default', 1, 0],
  ] as const)('%s', async (_why, web, platform, answer, requests, notifications) => {
    setUp(web, platform, answer);
    await notifyCleanComplete({ reclaimedBytes: 1024, succeeded: 1 });
    expect(asked()).toBe(requests);
    expect(sent()).toHaveLength(notifications);
  });

  it.each([
    ['en', { reclaimedBytes: 3 * 1024 * 1024, succeeded: 4 }, { title: 'Tidora cleanup complete', body: 'Freed 3.0 MB across 4 items' }],
    ['en', { reclaimedBytes: null, succeeded: 2 }, { title: 'Tidora cleanup complete', body: 'Cleaned 2 items; freed space could not be measured' }],
    ['zh-CN', { reclaimedBytes: 0, succeeded: 1 }, { title: 'Tidora 清理完成', body: '共 1 项，释放了 0 B' }],
  ] as const)('is written in the stored language (%s)', async (locale, outcome, expected) => {
    stored[LOCALE_KEY] = locale;
    setUp('granted', true, 'granted');
    await notifyCleanComplete(outcome);
    expect(sent()).toEqual([expected]);
  });

  it('logs a failure on the way and swallows it', async () => {
    const log = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    setUp('default', true, 'granted');
    ipc.answers['plugin:notification|is_permission_granted'] = () => {
      throw 'not allowed';
    };
    await expect(notifyCleanComplete({ reclaimedBytes: 1, succeeded: 1 })).resolves.toBeUndefined();
    ipc.answers['plugin:notification|is_permission_granted'] = () => true;
    ipc.answers['plugin:notification|notify'] = () => {
      throw new Error('no notification centre');
    };
    await expect(notifyCleanComplete({ reclaimedBytes: 1, succeeded: 1 })).resolves.toBeUndefined();
    expect(log.mock.calls).toEqual([
      ['发送清理通知失败', 'not allowed'],
      ['发送清理通知失败', new Error('no notification centre')],
    ]);
    log.mockRestore();
  });
});
