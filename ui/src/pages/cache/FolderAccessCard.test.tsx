// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { envelope, FakeIpc } from '../../testing/fakeIpc';
import { mount, type Mounted } from '../../testing/mount';
import { CachePage } from './CachePage';
import { cacheScan, folderRows } from './testFixtures';

let page: Mounted | null = null;

afterEach(() => {
  page?.unmount();
  page = null;
});

function storeBuild(granted: Record<string, string | null> = {}): FakeIpc {
  const ipc = new FakeIpc();
  ipc.answers.scan_cache = () => envelope(cacheScan([]));
  ipc.answers.list_folder_access = () => folderRows(granted);
  return ipc;
}

async function open(ipc: FakeIpc, locale: 'en' | 'zh-CN' = 'en') {
  page = mount(<CachePage active />, { ipc, flavor: 'mas', locale });
  await page.settle();
}

const $ = (selector: string) => page!.root.querySelector<HTMLElement>(selector);
const $$ = (selector: string) => [...page!.root.querySelectorAll<HTMLElement>(selector)];
const row = (key: string) => $(`.access-row[data-key="${key}"]`)!;
async function click(target: HTMLElement | null) {
  expect(target).not.toBeNull();
  act(() => target!.click());
  await page!.settle();
}
const calls = (ipc: FakeIpc) => [ipc.argsOf('list_folder_access').length, ipc.argsOf('scan_cache').length];

describe('folder-access card', () => {
  it('lists the six folders with their paths; a granted one is shaded and the card says so', async () => {
    await open(storeBuild({ npm: '/srv/cache/npm', cargo: null }), 'zh-CN');
    expect(
      $$('.access-row').map((r) => [
        r.querySelector('.access-row-name')!.textContent,
        r.querySelector('.access-row-path')!.textContent,
        r.classList.contains('granted'),
        r.querySelector('button')!.textContent,
      ]),
    ).toEqual([
      ['应用缓存', '~/Library/Caches', false, '授权'],
      ['应用日志', '~/Library/Logs', false, '授权'],
      ['Xcode 构建缓存', '~/Library/Developer', false, '授权'],
      ['npm 缓存', '/srv/cache/npm', true, '撤销'],
      ['Rust 工具链缓存', '.cargo', true, '撤销'],
      ['废纸篓', '~/.Trash', false, '授权'],
    ]);
    expect($('.access-card')!.classList.contains('granted')).toBe(true);
    expect($('.access-hint')!.textContent).toBe('已授权');
  });

  it('has no rows when the list cannot be read', async () => {
    const ipc = storeBuild();
    ipc.answers.list_folder_access = () => {
      throw { code: 'internal', message: 'x' };
    };
    await open(ipc);
    expect($$('.access-row')).toEqual([]);
    expect($('.access-hint')).toBeNull();
    expect($('.cache-empty')!.textContent).toMatch(/^No folder has been authorized yet/);
  });

  it('grants through the picker with the row reason as prompt, then reads the list again and rescans', async () => {
    const ipc = storeBuild();
    const picking = ipc.defer<boolean>('grant_folder_access');
    await open(ipc);
    await click(row('xcode').querySelector('button'));
    expect(ipc.argsOf('grant_folder_access')).toEqual([{ targetKey: 'xcode', prompt: 'Xcode build cache' }]);
    const pressed = row('xcode').querySelector('button') as HTMLButtonElement;
    expect([pressed.textContent, pressed.disabled]).toEqual(['Authorizing…', true]);
    expect((row('npm').querySelector('button') as HTMLButtonElement).disabled).toBe(false);

    ipc.answers.list_folder_access = () => folderRows({ xcode: '/home/u/Library/Developer' });
    picking.resolve(true);
    await page!.settle();
    expect(calls(ipc)).toEqual([2, 2]);
    expect(row('xcode').querySelector('.access-row-path')!.textContent).toBe('/home/u/Library/Developer');
    expect($('.cache-empty')!.textContent).toMatch(/^We checked the folders you authorized/);
  });

  it('changes nothing and scans nothing when the picker is cancelled', async () => {
    const ipc = storeBuild();
    ipc.answers.grant_folder_access = () => false;
    await open(ipc);
    await click(row('npm').querySelector('button'));
    expect(calls(ipc)).toEqual([1, 1]);
    expect(row('npm').querySelector('button')!.textContent).toBe('Authorize');
    expect($('[role="alert"]')).toBeNull();
  });

  it('revokes, then reads the list again and rescans', async () => {
    const ipc = storeBuild({ trash: '/home/u/.Trash' });
    await open(ipc);
    ipc.answers.list_folder_access = () => folderRows();
    await click(row('trash').querySelector('button'));
    expect(ipc.argsOf('revoke_folder_access')).toEqual([{ targetKey: 'trash' }]);
    expect(calls(ipc)).toEqual([2, 2]);
    expect($('.access-card')!.classList.contains('granted')).toBe(false);
  });

  it.each(['grant_folder_access', 'revoke_folder_access'])('shows a failed %s on its row, with the row key', async (cmd) => {
    const ipc = storeBuild({ cargo: '/home/u/.cargo' });
    ipc.answers[cmd] = () => {
      throw { code: 'folder_access_store_failed', message: '写入失败：disk full' };
    };
    await open(ipc);
    const key = cmd === 'grant_folder_access' ? 'npm' : 'cargo';
    await click(row(key).querySelector('button'));
    expect($$('[role="alert"]').map((alert) => [alert.closest('.access-row')!.getAttribute('data-key'), alert.textContent])).toEqual([
      [key, `Action failed: ${key}`],
    ]);
    expect(calls(ipc)).toEqual([1, 1]);
    expect((row(key).querySelector('button') as HTMLButtonElement).disabled).toBe(false);
  });
});
