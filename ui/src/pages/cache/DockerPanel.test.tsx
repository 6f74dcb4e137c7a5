// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { envelope, FakeIpc } from '../../testing/fakeIpc';
import { mount, type Mounted } from '../../testing/mount';
import type { DockerResult } from '../../types';
import { DockerPanel } from './DockerPanel';
import { dockerInventory, MB, prepareReply, STOPPED_DOCKER } from './testFixtures';

let panel: Mounted | null = null;

async function open(ipc: FakeIpc, locale: 'en' | 'zh-CN' = 'en'): Promise<Mounted> {
  panel = mount(<DockerPanel />, { ipc, locale });
  await panel.settle();
  return panel;
}

afterEach(() => {
  panel?.unmount();
  panel = null;
});

const $ = (selector: string) => panel!.root.querySelector<HTMLElement>(selector);
const $$ = (selector: string) => [...panel!.root.querySelectorAll<HTMLElement>(selector)];
const text = (selector: string) => $(selector)?.textContent ?? null;
async function click(target: HTMLElement | null) {
  expect(target).not.toBeNull();
  act(() => target!.click());
  await panel!.settle();
}
const rows = () =>
  $$('.docker-row').map((row) => {
    const remove = row.querySelector<HTMLButtonElement>('.docker-delete')!;
    return [row.querySelector('.docker-row-title')!.textContent, remove.getAttribute('aria-label'), remove.disabled];
  });

function running(ipc = new FakeIpc()) {
  ipc.answers.docker_inventory = () => envelope(dockerInventory());
  ipc.answers.prepare_operation = () => prepareReply({ kind: 'docker' });
  return ipc;
}

function result(more: Partial<DockerResult>): DockerResult {
  return { action: '清理 Docker', succeeded: [], failed: [], output: '', reclaimed_bytes: null, ...more };
}

describe('Docker panel', () => {
  it('says so when the daemon does not run, and reloads on demand', async () => {
    const ipc = new FakeIpc();
    ipc.answers.docker_inventory = () => envelope(STOPPED_DOCKER);
    await open(ipc);
    expect(text('.docker-off')).toBe('Docker is not running or not installed. Start Docker Desktop to see reclaimable items.');
    expect(text('.docker-subtitle')).toMatch(/^Docker on macOS runs inside a Linux VM/);
    expect($('.docker-prune')).toBeNull();
    expect($('.docker-figures')).toBeNull();

    const loading = ipc.defer('docker_inventory');
    await click($('.docker-refresh'));
    expect(text('.docker-loading')).toBe('Reading Docker…');
    expect(($('.docker-refresh') as HTMLButtonElement).disabled).toBe(true);
    loading.resolve(envelope(dockerInventory()));
    await panel!.settle();
    expect($('.docker-loading')).toBeNull();
    expect($('.docker-off')).toBeNull();
    expect(ipc.argsOf('docker_inventory')).toHaveLength(2);
  });

  it('shows the five figures, three tabs and the rows of a running daemon', async () => {
    await open(running());
    expect(text('.docker-subtitle')).toBe('Using docker CLI to identify reclaimable images, containers, volumes, and build cache.');
    expect($$('.docker-figure').map((f) => [...f.children].map((c) => c.textContent))).toEqual([
      ['Reclaimable', '1.10 GB'],
      ['Images', '2', '1 dangling'],
      ['Containers', '2', '1 stopped'],
      ['Volumes', '2', '1 unused'],
      ['Build cache', '2.00 GB'],
    ]);
    expect($$('.docker-tab').map((tab) => tab.textContent)).toEqual(['Images2', 'Containers2', 'Volumes2']);

    expect(rows()).toEqual([
      ['<Dangling>Dangling', 'Remove image', false],
      ['example/app:latestIn use', 'Remove image', false],
    ]);
    // Created times in the page's own date format, not as the docker client writes them.
    expect(text('.docker-row[data-kind="image"] .docker-row-meta')).toBe(
      `aaaaaaaaaaaa · ${new Date('2024-01-01T00:00:00Z').toLocaleDateString('en')}`,
    );

    await click($('.docker-tab[data-tab="containers"]'));
    // A running container can go, with the hint that it is stopped first.
    expect(rows()).toEqual([
      ['webRunning', 'Stop and remove container', false],
      ['old-jobStopped', 'Remove container', false],
    ]);
    expect($$('.docker-row-size').map((s) => s.textContent)).toEqual(['—', '5.0 MB']);

    await click($('.docker-tab[data-tab="volumes"]'));
    // A volume in use cannot.
    expect(rows()).toEqual([
      ['dataIn use', 'A container still uses this volume', true],
      ['scratch', 'Remove volume', false],
    ]);
    expect($('.docker-delete-wrap')!.title).toBe('A container still uses this volume');
  });

  it.each([
    ['en', '3 d ago'],
    ['zh-CN', '3 天前'],
  ] as const)('shows a recent image as the time since it was created (%s)', async (locale, since) => {
    const ipc = new FakeIpc();
    // Three days and an hour ago, written as the docker client writes it: the wall clock of a
    // zone two hours east of UTC.
    const wall = new Date(Date.now() - 3 * 86_400_000 - 3_600_000 + 2 * 3_600_000).toISOString();
    const go = `${wall.slice(0, 10)} ${wall.slice(11, 19)} +0200 CEST`;
    const inventory = dockerInventory();
    ipc.answers.docker_inventory = () => envelope({ ...inventory, images: [{ ...inventory.images[0], created: go }] });
    await open(ipc, locale);
    expect(text('.docker-row[data-kind="image"] .docker-row-meta')).toBe(`aaaaaaaaaaaa · ${since}`);
  });

  it('offers no prune when nothing is reclaimable', async () => {
    const ipc = new FakeIpc();
    ipc.answers.docker_inventory = () => envelope(dockerInventory({ reclaimable_bytes: 0 }));
    await open(ipc);
    expect(($('.docker-prune') as HTMLButtonElement).disabled).toBe(true);
  });

  it('prepares a removal of one key, and a prune of none, marked irreversible with its notice', async () => {
    const ipc = running();
    await open(ipc);
    await click($('.docker-tab[data-tab="containers"]'));
    await click($('.docker-row[data-kind="container"] .docker-delete'));
    expect($('.confirm-irreversible')).toBeNull();
    await click($$('[role="dialog"] button').find((b) => b.textContent === 'Cancel')!);
    await click($('.docker-prune'));
    expect(ipc.argsOf('prepare_operation')).toEqual([
      { request: { type: 'docker', snapshot_id: 'f'.repeat(64), action: 'remove_container', target_keys: ['ctr-1'] } },
      { request: { type: 'docker', snapshot_id: 'f'.repeat(64), action: 'prune', target_keys: [] } },
    ]);
    expect(text('.confirm-notice')).toMatch(/^Removes every dangling image/);
    expect(text('.confirm-irreversible')).toMatch(/^This action cannot be undone/);
  });

  const outcomes: Array<[string, 'prune' | 'remove', unknown, string, string]> = [
    [
      'a prune shows the last three lines of its output',
      'prune',
      { kind: 'docker', value: result({ output: 'Deleted Images:\nuntagged: a\ndeleted: sha256:b\n\nTotal reclaimed space: 1.2GB\n' }) },
      '.docker-info',
      'deleted: sha256:b\n\nTotal reclaimed space: 1.2GB',
    ],
    ['a prune that printed nothing', 'prune', { kind: 'docker', value: result({ output: '  \n' }) }, '.docker-info', 'Docker cleanup complete'],
    [
      'a removal, with the measured reclaim after a line break',
      'remove',
      { kind: 'docker', value: result({ action: '删除镜像', succeeded: ['<none>:<none>'], reclaimed_bytes: 100 * MB }) },
      '.docker-info',
      'Completed 1 item\nMeasured 100.0 MB reclaimed',
    ],
    [
      'partial failures',
      'remove',
      { kind: 'docker', value: result({ failed: [['a:1', 'conflict'], ['b:2', 'gone']] }) },
      '.docker-error',
      '2 items failed: a:1: conflict；b:2: gone',
    ],
    [
      'a failure',
      'remove',
      { reject: { code: 'docker_resource_gone', message: 'x', params: [['kind', '镜像'], ['name', 'a:1']] } },
      '.docker-error',
      'The operation expired or the snapshot was refreshed — rescan and try again: The Docker 镜像 a:1 is already gone — rescan',
    ],
  ];

  it.each(outcomes)('%s', async (_why, action, reply, selector, expected) => {
    const ipc = running();
    ipc.queue('execute_operation', () => {
      if (reply && typeof reply === 'object' && 'reject' in reply) throw reply.reject;
      return reply;
    });
    await open(ipc);
    await click(action === 'prune' ? $('.docker-prune') : $('.docker-delete'));
    await click($$('[role="dialog"] button').find((b) => b.textContent === 'Run it')!);
    expect($('[role="dialog"]')).toBeNull();
    expect(text(selector)).toBe(expected);
    expect(ipc.argsOf('docker_inventory')).toHaveLength(2);
    expect(($('.docker-delete') as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    ['en', 'Docker is not answering (no reply within 20 s) — check Docker and try again'],
    ['zh-CN', 'Docker 未响应：20 秒内没有应答，请检查 Docker 后重试'],
  ] as const)('says in %s that a hung daemon is not answering, and clears it once Docker answers', async (locale, said) => {
    const ipc = running();
    ipc.queue('docker_inventory', () => {
      throw { code: 'docker_not_answering', message: 'Docker 未响应：20 秒内没有应答，请检查 Docker 后重试', params: [['seconds', '20']] };
    });
    await open(ipc, locale);
    expect(text('.docker-error')).toContain(said);
    expect($('.docker-figures')).toBeNull();
    expect($('.docker-loading')).toBeNull();

    await click($('.docker-refresh'));
    expect($('.docker-error')).toBeNull();
    expect($('.docker-figures')).not.toBeNull();
  });

  it('shows a failed prepare and reloads; a reply of another kind shows nothing', async () => {
    const ipc = running();
    ipc.queue('prepare_operation', () => {
      throw { code: 'snapshot_stale', message: '快照不存在或已失效' };
    });
    await open(ipc);
    await click($('.docker-delete'));
    expect($('[role="dialog"]')).toBeNull();
    expect(text('.docker-error')).toMatch(/^The operation expired or the snapshot was refreshed/);
    expect(ipc.argsOf('docker_inventory')).toHaveLength(2);

    ipc.queue('execute_operation', () => ({ kind: 'cache', value: {} }));
    await click($('.docker-delete'));
    expect($('.docker-error')).toBeNull();
    await click($$('[role="dialog"] button').find((b) => b.textContent === 'Run it')!);
    expect($('.message-line')).toBeNull();
    expect(ipc.argsOf('docker_inventory')).toHaveLength(3);
  });
});
