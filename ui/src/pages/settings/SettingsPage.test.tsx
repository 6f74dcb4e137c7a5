// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BuildFlavor } from '../../flavor';
import { LOCALE_KEY, PREFS_KEY } from '../../storage';
import { FakeIpc } from '../../testing/fakeIpc';
import { mount, type Mounted } from '../../testing/mount';
import type { FdaStatus, WhitelistEntry } from '../../types';
import { FDA_POLL_MS } from './settings';
import { SettingsPage } from './SettingsPage';

const FINE: FdaStatus = { userCache: true, systemDirs: true, homeRedirected: false, flavor: 'developer_id' };

let page: Mounted | null = null;
beforeEach(() => localStorage.clear());
afterEach(() => {
  page?.unmount();
  page = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function start(options: { ipc?: FakeIpc; flavor?: BuildFlavor; locale?: 'auto' | 'en' | 'zh-CN' } = {}) {
  const ipc = options.ipc ?? new FakeIpc();
  const answer = (cmd: string, value: unknown) => {
    if (!(cmd in ipc.answers)) ipc.answers[cmd] = () => value;
  };
  answer('get_whitelist', []);
  answer('get_fda_status', FINE);
  answer('plugin:autostart|is_enabled', false);
  answer('plugin:notification|is_permission_granted', true);
  answer('plugin:app|version', '1.0.1');
  page = mount(<SettingsPage active />, { ipc, flavor: options.flavor, locale: options.locale ?? 'en' });
  return page;
}

const root = () => page!.root;
const text = () => root().textContent ?? '';
const section = (name: string) => root().querySelector<HTMLElement>(`[data-section="${name}"]`)!;
const switchOf = (name: string) => root().querySelector<HTMLInputElement>(`[data-setting="${name}"] input`)!;
const click = async (el: Element) => {
  act(() => (el as HTMLElement).click());
  await page!.settle();
};
const type = async (input: HTMLInputElement, value: string) => {
  act(() => {
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page!.settle();
};
const commands = (ipc: FakeIpc) => ipc.calls.map((c) => c.cmd);
const storedPrefs = () => JSON.parse(localStorage.getItem(PREFS_KEY) ?? 'null');

describe('Settings reads', () => {
  it('reads the whitelist, start at login, notification permission and version in that order; no update check', async () => {
    const ipc = new FakeIpc();
    await start({ ipc }).settle();
    const reads = commands(ipc).filter((c) => c !== 'get_fda_status');
    expect(reads).toEqual([
      'get_whitelist',
      'plugin:autostart|is_enabled',
      'plugin:notification|is_permission_granted',
      'plugin:app|version',
    ]);
    expect(text()).toContain('1.0.1 · rule-driven');
  });

  it('a failed whitelist read ends the reads, shows the failure, and the switches still show what is stored', async () => {
    localStorage.setItem(PREFS_KEY, JSON.stringify({ cleanupSoundEnabled: false }));
    const ipc = new FakeIpc();
    ipc.answers.get_whitelist = () => {
      throw { code: 'internal', message: '数据库不可用' };
    };
    await start({ ipc }).settle();
    expect(commands(ipc).filter((c) => c !== 'get_fda_status')).toEqual(['get_whitelist']);
    expect(section('whitelist').querySelector('[role="alert"]')!.textContent).toBe('Action failed: 数据库不可用');
    expect(switchOf('sound').checked).toBe(false);
    expect(text()).toContain('0.1.0 · rule-driven');
  });
});

describe('Full Disk Access card', () => {
  const cases: Array<[string, FdaStatus | 'fail' | 'pending', string, boolean]> = [
    ['before the first answer', 'pending', 'Cache cleanup and process management need Full Disk Access', true],
    ['a failed read', 'fail', 'Cache cleanup and process management need Full Disk Access', true],
    ['both missing', { ...FINE, userCache: false, systemDirs: false }, 'Cache cleanup and process management need', true],
    ['granted', FINE, 'Full Disk Access is granted.', false],
    ['only the system folders missing', { ...FINE, systemDirs: false }, 'Process enumeration needs Full Disk Access', true],
    ['only the user caches missing', { ...FINE, userCache: false }, 'Cache cleanup and process management need', true],
    ['a sandboxed home', { ...FINE, homeRedirected: true }, 'runs inside the system sandbox', false],
    ['a sandboxed home without access', { ...FINE, userCache: false, homeRedirected: true }, 'runs inside the system sandbox', false],
  ];

  it.each(cases)('%s', async (_why, status, wording, button) => {
    const ipc = new FakeIpc();
    if (status === 'pending') ipc.defer('get_fda_status');
    else ipc.answers.get_fda_status = () => {
      if (status === 'fail') throw 'no';
      return status;
    };
    await start({ ipc }).settle();
    const card = root().querySelector('[data-fda]')!;
    expect(card.querySelector('.fda-text')!.textContent).toContain(wording);
    expect(card.querySelector('button') !== null).toBe(button);
  });

  it('a failed attempt to open the settings replaces the manual hint', async () => {
    const ipc = new FakeIpc();
    ipc.answers.get_fda_status = () => ({ ...FINE, userCache: false });
    ipc.answers['plugin:opener|open_url'] = () => {
      throw 'no handler';
    };
    await start({ ipc }).settle();
    const card = root().querySelector('[data-fda]')!;
    expect(card.querySelector('.settings-hint')!.textContent).toContain('If the button does nothing');
    act(() => card.querySelector('button')!.click());
    await vi.waitFor(() => expect(card.querySelector('.settings-hint')!.textContent).toContain('Could not open System Settings'));
    expect(ipc.argsOf('plugin:opener|open_url')).toEqual([
      { url: 'x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles' },
    ]);
  });

  it('asks every 5000 ms and on window focus, and stops with the page', async () => {
    vi.useFakeTimers();
    const ipc = new FakeIpc();
    await start({ ipc }).settle();
    const asked = () => ipc.argsOf('get_fda_status').length;
    expect(asked()).toBe(1);
    await act(async () => void (await vi.advanceTimersByTimeAsync(FDA_POLL_MS - 1)));
    expect(asked()).toBe(1);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(asked()).toBe(2);
    act(() => void window.dispatchEvent(new Event('focus')));
    expect(asked()).toBe(3);
    page!.unmount();
    page = null;
    expect(vi.getTimerCount()).toBe(0);
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(FDA_POLL_MS * 3);
    expect(asked()).toBe(3);
  });
});

describe('General switches', () => {
  it.each([
    ['preference on, permission granted', true, true, true, false],
    ['preference on, permission missing', true, false, false, true],
    ['preference off, permission granted', false, true, false, false],
  ])('notifications with %s', async (_why, pref, granted, checked, disabled) => {
    localStorage.setItem(PREFS_KEY, JSON.stringify({ notifyOnCleanComplete: pref }));
    const ipc = new FakeIpc();
    ipc.answers['plugin:notification|is_permission_granted'] = () => granted;
    await start({ ipc }).settle();
    expect(switchOf('notify').checked).toBe(checked);
    expect(switchOf('notify').disabled).toBe(disabled);
    expect(text().includes('Allow notifications')).toBe(disabled);
  });

  it('turning notifications on asks for permission first; a refusal stores the wish and offers the request link', async () => {
    localStorage.setItem(PREFS_KEY, JSON.stringify({ notifyOnCleanComplete: false }));
    const ipc = new FakeIpc();
    ipc.answers['plugin:notification|is_permission_granted'] = () => false;
    ipc.queue('plugin:notification|request_permission', () => 'denied');
    await start({ ipc }).settle();
    await click(switchOf('notify'));
    expect(commands(ipc).filter((c) => c.startsWith('plugin:notification'))).toEqual([
      'plugin:notification|is_permission_granted',
      'plugin:notification|request_permission',
    ]);
    expect(storedPrefs()).toEqual({ notifyOnCleanComplete: true, cleanupSoundEnabled: true });
    expect(switchOf('notify').checked).toBe(false);
    expect(switchOf('notify').disabled).toBe(true);
    // The link asks again; a grant turns the switch on.
    ipc.queue('plugin:notification|request_permission', () => 'granted');
    await click([...root().querySelectorAll('.settings-link')].find((b) => b.textContent === 'Allow notifications')!);
    expect(switchOf('notify').checked).toBe(true);
    expect(switchOf('notify').disabled).toBe(false);
  });

  it('turning notifications off stores it without asking', async () => {
    const ipc = new FakeIpc();
    await start({ ipc }).settle();
    await click(switchOf('notify'));
    expect(storedPrefs()).toEqual({ notifyOnCleanComplete: false, cleanupSoundEnabled: true });
    expect(ipc.argsOf('plugin:notification|request_permission')).toHaveLength(0);
  });

  it('the sound switch stores "cleanupSoundEnabled"', async () => {
    await start().settle();
    expect(switchOf('sound').checked).toBe(true);
    await click(switchOf('sound'));
    expect(switchOf('sound').checked).toBe(false);
    expect(storedPrefs()).toEqual({ notifyOnCleanComplete: true, cleanupSoundEnabled: false });
  });

  it('start at login shows the new state only when the call succeeded', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const ipc = new FakeIpc();
    ipc.queue('plugin:autostart|enable', () => {
      throw 'read-only folder';
    });
    await start({ ipc }).settle();
    await click(switchOf('autostart'));
    expect(switchOf('autostart').checked).toBe(false);
    expect(log).toHaveBeenCalledWith('切换登录时启动失败', 'read-only folder');
    await click(switchOf('autostart'));
    expect(switchOf('autostart').checked).toBe(true);
    await click(switchOf('autostart'));
    expect(switchOf('autostart').checked).toBe(false);
    expect(commands(ipc).filter((c) => /autostart\|(en|dis)able/.test(c))).toEqual([
      'plugin:autostart|enable',
      'plugin:autostart|enable',
      'plugin:autostart|disable',
    ]);
  });

  it('the store build has no start-at-login switch and no updates', async () => {
    await start({ flavor: 'mas' }).settle();
    expect(root().querySelector('[data-setting="autostart"]')).toBeNull();
    expect(root().querySelector('[data-section="updates"]')).toBeNull();
  });
});

describe('Language', () => {
  it('highlights "auto" for a stored value that is no language, and a click switches and stores at once', async () => {
    // Not a language: the page follows the browser (English here) and highlights "auto".
    await start({ locale: 'fr' as 'auto' }).settle();
    const pressed = () => [...root().querySelectorAll('[data-locale][aria-pressed="true"]')].map((b) => b.getAttribute('data-locale'));
    expect(pressed()).toEqual(['auto']);
    await click(root().querySelector('[data-locale="zh-CN"]')!);
    expect(pressed()).toEqual(['zh-CN']);
    expect(localStorage.getItem(LOCALE_KEY)).toBe('zh-CN');
    expect(section('language').querySelector('h2')!.textContent).toBe('语言');
  });
});

describe('Updates', () => {
  it.each([
    ['an update', () => ({ version: '1.2.0', currentVersion: '1.0.1', date: null, notes: null }), 'Version 1.2.0 available'],
    ['none', () => null, 'You are on the latest version (1.0.1)'],
    [
      'a failure',
      () => {
        throw 'download of https://updates.example/latest.json failed: Could not resolve host: updates.example';
      },
      'Check failed: no valid answer from the update server — try again later',
    ],
  ])('a check that finds %s', async (_why, answer, shown) => {
    const ipc = new FakeIpc();
    const reply = ipc.defer('plugin:updater|check');
    await start({ ipc }).settle();
    const check = section('updates').querySelector<HTMLButtonElement>('[data-action="check"]')!;
    expect(check.textContent).toBe('Check for updates');
    await click(check);
    expect(check.textContent).toBe('Checking…');
    expect(check.disabled).toBe(true);
    try {
      reply.resolve(answer());
    } catch (err) {
      reply.reject(err);
    }
    await page!.settle();
    expect(section('updates').textContent).toContain(shown);
    expect(section('updates').textContent).not.toContain('https://');
  });

  /** Finds version 1.2.0 and starts its download, which waits for the test to end it. */
  async function startDownload() {
    const ipc = new FakeIpc();
    ipc.answers['plugin:updater|check'] = () => ({ version: '1.2.0', currentVersion: '1.0.1', date: null, notes: null });
    const install = ipc.defer('plugin:updater|download_and_install');
    await start({ ipc }).settle();
    await click(section('updates').querySelector('[data-action="check"]')!);
    await click(section('updates').querySelector('[data-action="download"]')!);
    const send = (event: unknown) => {
      const { onEvent } = ipc.argsOf('plugin:updater|download_and_install')[0];
      act(() => ipc.callbacks.get(onEvent as number)!(event));
    };
    return { ipc, install, send };
  }

  it('downloads with progress from the started and progress events, then restarts', async () => {
    const { ipc, install, send } = await startDownload();
    send({ kind: 'started', contentLength: 4 * 1024 * 1024 });
    send({ kind: 'progress', chunkLength: 512 * 1024 });
    send({ kind: 'progress', chunkLength: 512 * 1024 });
    expect(section('updates').textContent).toContain('Downloading… 1.0 MB / 4.0 MB');
    expect(section('updates').querySelector<HTMLButtonElement>('[data-action="download"]')!.disabled).toBe(true);
    expect(ipc.argsOf('plugin:process|restart')).toHaveLength(0);
    install.resolve(null);
    await page!.settle();
    expect(ipc.argsOf('plugin:process|restart')).toHaveLength(1);
  });

  it('a download without a known size shows only what arrived; a failed install shows the error', async () => {
    const { ipc, install, send } = await startDownload();
    send({ kind: 'started', contentLength: null });
    send({ kind: 'progress', chunkLength: 2048 });
    expect(section('updates').textContent).toContain('Downloading… 2.0 KB');
    expect(section('updates').textContent).not.toContain(' / ');
    install.reject('signature does not match');
    await page!.settle();
    expect(section('updates').textContent).toContain('Check failed: the update could not be downloaded or installed — try again later');
    expect(section('updates').textContent).not.toContain('signature');
    expect(ipc.argsOf('plugin:process|restart')).toHaveLength(0);
  });
});

describe('Whitelist', () => {
  const entry = (id: number, extra: Partial<WhitelistEntry> = {}): WhitelistEntry => ({
    id,
    kind: 'process',
    value: 'node',
    added_at: new Date(Date.now() - 5 * 60_000).toISOString(),
    note: '',
    ...extra,
  });
  const form = () => root().querySelector<HTMLFormElement>('.whitelist-form');
  const field = (name: string) => form()!.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
  const submit = async () => {
    act(() => void form()!.querySelector<HTMLButtonElement>('button[type="submit"]')!.click());
    await page!.settle();
  };

  it('adds trimmed values, then clears and closes the form and reads again', async () => {
    const ipc = new FakeIpc();
    ipc.queue('get_whitelist', () => [], () => [entry(7, { kind: 'path', value: '/srv/app', note: 'keep' })]);
    ipc.answers.add_whitelist = () => null;
    await start({ ipc }).settle();
    expect(section('whitelist').textContent).toContain('No custom whitelist yet.');
    expect(section('whitelist').textContent).toContain('0 items');
    await click(section('whitelist').querySelector('[data-action="toggle-form"]')!);
    expect(field('value').placeholder).toBe('Process name, e.g. node');
    await click(form()!.querySelector('[data-kind="path"]')!);
    expect(field('value').placeholder).toBe('Absolute path, e.g. /Users/me/project');
    await type(field('value'), '   ');
    await submit();
    expect(ipc.argsOf('add_whitelist')).toHaveLength(0);
    await type(field('value'), '  /srv/app ');
    await type(field('note'), ' keep  ');
    await submit();
    expect(ipc.argsOf('add_whitelist')).toEqual([{ kind: 'path', value: '/srv/app', note: 'keep' }]);
    expect(form()).toBeNull();
    expect(ipc.argsOf('get_whitelist')).toHaveLength(2);
    const row = root().querySelector('.whitelist-row')!;
    expect(row.querySelector('.whitelist-chip')!.textContent).toBe('Path');
    expect(row.querySelector('.whitelist-value')!.textContent).toBe('/srv/app');
    expect(row.querySelector('.whitelist-note')!.textContent).toBe('keep');
    expect(section('whitelist').textContent).toContain('1 item ·');
    // Opened again, the form starts empty.
    await click(section('whitelist').querySelector('[data-action="toggle-form"]')!);
    expect(field('value').value).toBe('');
  });

  it('a failed add keeps the form as typed and shows the failure by its kind', async () => {
    const ipc = new FakeIpc();
    ipc.answers.add_whitelist = () => {
      throw { code: 'internal', message: 'database is locked' };
    };
    await start({ ipc }).settle();
    await click(section('whitelist').querySelector('[data-action="toggle-form"]')!);
    await type(field('value'), 'node');
    await type(field('note'), 'mine');
    await submit();
    expect(form()).not.toBeNull();
    expect(field('value').value).toBe('node');
    expect(field('note').value).toBe('mine');
    expect(section('whitelist').querySelector('[role="alert"]')!.textContent).toBe('Action failed: database is locked');
    expect(ipc.argsOf('get_whitelist')).toHaveLength(1);
  });

  it('removes an entry by its id and reads again; a failed removal shows the failure', async () => {
    const ipc = new FakeIpc();
    ipc.queue('get_whitelist', () => [entry(3, { note: 'dev' }), entry(4, { value: 'java' })], () => [entry(4, { value: 'java' })]);
    ipc.queue('remove_whitelist', () => null, () => {
      throw { code: 'internal', message: 'disk full' };
    });
    await start({ ipc }).settle();
    const rows = () => [...root().querySelectorAll('.whitelist-row')];
    expect(rows().map((r) => r.querySelector('.whitelist-time')!.textContent)).toEqual(['5 min ago', '5 min ago']);
    expect(rows()[0].querySelector('.whitelist-chip')!.textContent).toBe('Process');
    // Each remove button says, as a tooltip and to assistive technology, which entry it removes.
    const removeButtons = rows().map((r) => r.querySelector('[data-action="remove"]')!);
    expect(removeButtons.map((b) => [b.getAttribute('title'), b.getAttribute('aria-label')])).toEqual([
      ['Remove node from the whitelist', 'Remove node from the whitelist'],
      ['Remove java from the whitelist', 'Remove java from the whitelist'],
    ]);
    await click(rows()[0].querySelector('[data-action="remove"]')!);
    expect(ipc.argsOf('remove_whitelist')).toEqual([{ id: 3 }]);
    expect(rows().map((r) => r.querySelector('.whitelist-value')!.textContent)).toEqual(['java']);
    await click(rows()[0].querySelector('[data-action="remove"]')!);
    expect(section('whitelist').querySelector('[role="alert"]')!.textContent).toBe('Action failed: disk full');
    expect(rows()).toHaveLength(1);
  });
});
