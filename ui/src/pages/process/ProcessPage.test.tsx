// @vitest-environment happy-dom
import { options, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BuildFlavor } from '../../flavor';
import { REFRESH_MS } from '../../refresh';
import { envelope, FakeIpc } from '../../testing/fakeIpc';
import { mount, type Mounted } from '../../testing/mount';
import { processRow } from '../../testing/rows';
import type { ExecutionResult, PrepareReply, ProcessListEntry } from '../../types';
import { ProcessPage } from './ProcessPage';

const SNAPSHOT = 'a'.repeat(64);

const prepareReply = (mode: 'graceful' | 'force', count: number): PrepareReply => ({
  operation_id: 'b'.repeat(64),
  kind: 'process',
  expires_at_ms: Date.now() + 600_000,
  item_count: count,
  estimated_bytes: 0,
  summary_key: mode === 'force' ? 'opSummary.processForce' : 'opSummary.processGraceful',
  summary_params: [['count', String(count)]],
});

const ROWS: ProcessListEntry[] = [
  processRow(100, { name: 'Code Editor', full_name: 'code-editor', memory_mb: 1536, cpu_percent: 55.25, uptime_secs: 7200 }),
  processRow(110, {
    parent_pid: 100,
    name: 'node',
    full_name: 'node',
    exe: '/usr/bin/node',
    ports: [3000, 5173, 9229],
    memory_mb: 300.4,
    cpu_percent: 21,
  }),
  processRow(120, {
    parent_pid: 100,
    name: 'helper',
    full_name: 'helper',
    memory_mb: null,
    cpu_percent: null,
    protected: true,
    protected_reason_key: 'process.protect.youngProcess',
    status_key: 'process.status.zombie',
  }),
  processRow(200, {
    name: 'com.apple.WebKit.WebContent',
    full_name: 'com.apple.WebKit.WebContent',
    name_key: 'process.name.webkitWebContent',
    memory_mb: 80,
    whitelisted: true,
    protected: true,
    protected_reason_key: 'process.protect.whitelisted',
  }),
];

let page: Mounted;
let ipc: FakeIpc;

const settle = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
const wait = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const $ = <T extends Element = HTMLElement>(selector: string) => page.root.querySelector<T & HTMLElement>(selector)!;
const $$ = (selector: string) => [...page.root.querySelectorAll<HTMLElement>(selector)];
const click = (element: Element) => act(() => (element as HTMLElement).click());
const loads = () => ipc.argsOf('list_all_processes').length;
const shownPids = () => $$('.proc-row').map((row) => Number(row.dataset.pid));
const rowOf = (pid: number) => $(`.proc-row[data-pid="${pid}"]`);
const select = (pid: number) => click(rowOf(pid).querySelector('input[type="checkbox"]')!);
const typeSearch = (text: string) =>
  act(() => {
    const input = $<HTMLInputElement>('.proc-search input');
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
const pointer = (event: 'mouseenter' | 'mouseleave') => act(() => void $('.proc-table').dispatchEvent(new Event(event)));
const success = () => page.root.querySelector('.message-success')?.textContent ?? '';
const error = () => page.root.querySelector('.message-error')?.textContent ?? '';

async function open(rows: ProcessListEntry[] = ROWS, { flavor = 'developer_id' as BuildFlavor, active = true } = {}) {
  ipc = new FakeIpc();
  ipc.answers.list_all_processes = () => envelope(rows, SNAPSHOT);
  page = mount(<ProcessPage active={active} />, { ipc, flavor });
  await settle();
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  page?.unmount();
  vi.useRealTimers();
});

describe('processes: the list', () => {
  it('shows each row as a tree under its parent, with its figures, ports, marks and totals', async () => {
    await open();
    expect(shownPids()).toEqual([100, 110, 120, 200]);
    expect($$('.proc-row').map((row) => row.querySelector('.proc-name-cell')!.getAttribute('style'))).toEqual([
      'padding-left: 0px;',
      'padding-left: 16px;',
      'padding-left: 16px;',
      'padding-left: 0px;',
    ]);

    const editor = rowOf(100);
    expect(editor.querySelector('.proc-name')!.textContent).toBe('Code Editor');
    expect(editor.querySelector('.proc-name')!.getAttribute('title')).toBe('code-editor');
    expect(editor.querySelector('.proc-fullname')!.textContent).toBe('code-editor');
    expect(editor.querySelector('.proc-detail')!.textContent).toBe('/usr/bin/p100');
    expect([...editor.querySelectorAll('.proc-num')].map((cell) => cell.textContent)).toEqual(['55.3', '1.5G', '2h', '100', '']);
    expect(editor.querySelector('.cpu-high')!.textContent).toBe('55.3');
    expect(editor.querySelector('.row-toggle')).not.toBeNull();

    const node = rowOf(110);
    expect(node.querySelector('.ports-pill')!.textContent).toBe('3000,5173 +1');
    expect(node.querySelector('.ports-pill')!.getAttribute('title')).toBe('Listening on: 3000, 5173, 9229');
    expect(node.querySelector('.cpu-raised')!.textContent).toBe('21.0');
    expect(node.querySelector('.proc-fullname')).toBeNull();
    expect(node.querySelector('.row-toggle')).toBeNull();

    const helper = rowOf(120);
    expect(helper.querySelector('.chip')!.textContent).toBe('Zombie');
    expect(helper.querySelector('.proc-detail')!.textContent).toBe('Started less than 10 minutes ago — you may be using it right now');
    expect(helper.querySelector('.proc-protected-mark')!.getAttribute('title')).toContain('Started less than 10 minutes ago');
    expect(helper.querySelector('input')!.title).toBe('Protected: can only be force-terminated, with confirmation');
    expect([...helper.querySelectorAll('.proc-num')].map((cell) => cell.textContent).slice(0, 2)).toEqual(['—', '0M']);

    const webkit = rowOf(200);
    expect(webkit.querySelector('.proc-name')!.textContent).toBe('WebKit Web Content');
    expect(webkit.querySelector('.proc-fullname')).toBeNull();
    expect(webkit.querySelector<HTMLInputElement>('input')!.disabled).toBe(true);
    expect(webkit.querySelector('input')!.title).toBe('On your whitelist — it cannot be selected');

    const totals = Object.fromEntries($$('[data-total]').map((dd) => [dd.dataset.total, dd.textContent]));
    expect(totals).toEqual({ rows: '4', memory: '1.9 GB', cpu: '76.3', selected: '0' });
  });

  it('filters by name, pid, path and port, lower-casing both sides, and by listening ports', async () => {
    await open();
    const cases: Array<[string, boolean, number[]]> = [
      ['editor', false, [100]],
      ['  EDITOR ', false, [100]],
      ['11', false, [110]],
      ['/usr/bin/p2', false, [200]],
      ['5173', false, [110]],
      ['', true, [110]],
      ['', false, [100, 110, 120, 200]],
    ];
    for (const [text, portsOnly, pids] of cases) {
      typeSearch(text);
      if ($('.proc-ports-only').getAttribute('aria-pressed') !== String(portsOnly)) await click($('.proc-ports-only'));
      expect(shownPids(), `${text} ${portsOnly}`).toEqual(pids);
    }
    await click($('.proc-ports-only'));
    expect($('.proc-ports-only').textContent).toBe('Ports only');
    expect(rowOf(110).querySelector('.ports-pill')!.textContent).toBe('3000, 5173, 9229');
    expect($('[data-total="rows"]').textContent).toBe('1');

    typeSearch('  nothing here ');
    expect(shownPids()).toEqual([]);
    expect($('.list-empty').textContent).toBe('No process matches "nothing here"');
    await click($('.proc-ports-only'));
    typeSearch('');
  });

  it('shows a child whose parent is filtered out as a root; collapses and flattens', async () => {
    await open();
    typeSearch('node');
    expect($$('.proc-name-cell').map((cell) => cell.getAttribute('style'))).toEqual(['padding-left: 0px;']);
    typeSearch('');

    await click(rowOf(100).querySelector('.row-toggle')!);
    expect(shownPids()).toEqual([100, 200]);
    expect(rowOf(100).querySelector('.row-toggle')!.getAttribute('title')).toBe('Expand');
    await click(rowOf(100).querySelector('.row-toggle')!);
    expect(shownPids()).toEqual([100, 110, 120, 200]);

    await click($('[data-view="flat"]'));
    expect(shownPids()).toEqual([100, 110, 200, 120]);
    expect($$('.row-toggle')).toEqual([]);
  });

  it('sorts by the clicked column: name and pid ascending first, the others descending, a second click flips', async () => {
    const rows = [
      processRow(30, { name: 'b', parent_pid: null, cpu_percent: null }),
      processRow(10, { name: 'Z', parent_pid: null, cpu_percent: 3 }),
      processRow(40, { name: 'a', parent_pid: null, cpu_percent: 1 }),
      processRow(20, { name: 'B', parent_pid: null, cpu_percent: 9 }),
    ];
    await open(rows);
    const head = (key: string) => $(`[data-sort="${key}"]`);
    const steps: Array<[string, string, number[]]> = [
      ['name', 'ascending', [40, 30, 20, 10]],
      ['name', 'descending', [10, 20, 30, 40]],
      ['pid', 'ascending', [10, 20, 30, 40]],
      ['cpu', 'descending', [20, 10, 40, 30]],
      ['cpu', 'ascending', [30, 40, 10, 20]],
    ];
    for (const [key, direction, pids] of steps) {
      await click(head(key));
      expect(head(key).parentElement!.getAttribute('aria-sort')).toBe(direction);
      expect(shownPids(), `${key} ${direction}`).toEqual(pids);
    }
  });

  it('shows nothing until the first list arrives, then "no processes"', async () => {
    ipc = new FakeIpc();
    const reply = ipc.defer('list_all_processes');
    page = mount(<ProcessPage active />, { ipc });
    await settle();
    expect(page.root.querySelector('.list-empty')).toBeNull();
    reply.resolve(envelope([], SNAPSHOT));
    await settle();
    expect($('.list-empty').textContent).toBe('No processes to show.');
    // The refreshes that follow do not make it blink.
    ipc.defer('list_all_processes');
    await wait(REFRESH_MS);
    expect(loads()).toBe(2);
    expect($('.list-empty').textContent).toBe('No processes to show.');
  });
});

describe('processes: refreshing', () => {
  it('refreshes every 5000 ms, also while hidden, drawing its rows only once shown', async () => {
    await open(ROWS, { active: false });
    expect(loads()).toBe(1);
    await wait(REFRESH_MS);
    await wait(REFRESH_MS);
    expect(loads()).toBe(3);
    expect(shownPids()).toEqual([]);
    expect(page.root.querySelector('.list-empty')).toBeNull();
    page.rerender(<ProcessPage active />);
    expect(shownPids()).toEqual([100, 110, 120, 200]);
  });

  it('hidden, it keeps loading without drawing; shown, it draws the newest list in the kept search, order and collapsed rows', async () => {
    await open();
    typeSearch('/usr/bin');
    await click($('[data-sort="name"]'));
    await click(rowOf(100).querySelector('.row-toggle')!);
    expect(shownPids()).toEqual([100, 200]);

    const newest = [
      ...ROWS.map((row) => (row.pid === 200 ? { ...row, memory_mb: 2048 } : row)),
      processRow(130, { parent_pid: 100 }),
      processRow(50, { name: 'Alpha', exe: '/usr/bin/alpha' }),
      processRow(60, { name: 'Aardvark', exe: '/opt/aardvark' }),
    ];
    ipc.answers.list_all_processes = () => envelope(newest, SNAPSHOT);
    page.rerender(<ProcessPage active={false} />);
    expect(page.root.innerHTML).toBe('');
    await wait(REFRESH_MS);
    expect(loads()).toBe(2);
    expect(page.root.innerHTML).toBe('');

    page.rerender(<ProcessPage active />);
    // The totals are the newest list's: all but the one outside the search.
    expect($('[data-total="rows"]').textContent).toBe('6');
    expect(shownPids()).toEqual([50, 100, 200]);
    expect(rowOf(200).querySelector('.proc-num')!.nextElementSibling!.textContent).toBe('2.0G');
    expect($<HTMLInputElement>('.proc-search input').value).toBe('/usr/bin');
    expect($('[data-sort="name"]').parentElement!.getAttribute('aria-sort')).toBe('ascending');
    await click(rowOf(100).querySelector('.row-toggle')!);
    expect(shownPids()).toEqual([50, 100, 120, 110, 130, 200]);
  });

  it('keeps the selection across hiding and showing, holding the refresh back meanwhile', async () => {
    await open();
    await select(110);
    page.rerender(<ProcessPage active={false} />);
    await wait(2 * REFRESH_MS);
    expect(loads()).toBe(1);
    page.rerender(<ProcessPage active />);
    expect(rowOf(110).querySelector<HTMLInputElement>('input')!.checked).toBe(true);
    expect($('.proc-terminate').textContent).toBe('Terminate selected (1)');
    await select(110);
    await wait(REFRESH_MS);
    expect(loads()).toBe(2);
  });

  it('stops while the pointer is over the list or a row is selected, and starts again after', async () => {
    await open();
    await pointer('mouseenter');
    await wait(3 * REFRESH_MS);
    expect(loads()).toBe(1);
    await select(110);
    await pointer('mouseleave');
    await wait(3 * REFRESH_MS);
    expect(loads()).toBe(1);
    await select(110);
    await wait(REFRESH_MS);
    expect(loads()).toBe(2);
  });

  it('refreshes while hidden even when the page was switched away with the pointer still over the list', async () => {
    await open();
    await pointer('mouseenter');
    page.rerender(<ProcessPage active={false} />);
    await wait(REFRESH_MS);
    expect(loads()).toBe(2);
  });

  it('holds back a reply that arrives once the page became busy, and acts in its snapshot', async () => {
    await open();
    const newer = 'e'.repeat(64);
    const renamed = (rows: ProcessListEntry[]) => rows.map((row) => ({ ...row, selection_key: `${row.selection_key}-new` }));
    for (const [rows, snapshot, keys] of [
      // The core replaced the shown snapshot with the held-back one: act there, under its keys.
      [renamed(ROWS), newer, ['key-110-new']],
      // The chosen process is not in it (another start time: another process): the shown one.
      [renamed(ROWS).map((row) => ({ ...row, start_time: row.start_time + 1 })), SNAPSHOT, ['key-110']],
    ] as const) {
      const late = ipc.defer('list_all_processes');
      await wait(REFRESH_MS);
      await pointer('mouseenter');
      late.resolve(envelope([...rows, processRow(999)], snapshot === SNAPSHOT ? 'f'.repeat(64) : snapshot));
      await settle();
      expect(shownPids()).toEqual([100, 110, 120, 200]);

      ipc.queue('prepare_operation', () => prepareReply('graceful', 1));
      await select(110);
      await click($('.proc-terminate'));
      await settle();
      expect(ipc.argsOf('prepare_operation').at(-1)).toEqual({
        request: { type: 'process', snapshot_id: snapshot, process_keys: keys, mode: 'graceful' },
      });
      // Cancelling and a fresh list start the next round.
      await click($('.confirm-dialog .btn:not(.btn-danger)'));
      await pointer('mouseleave');
      await click($('.proc-refresh'));
      await settle();
    }
  });

  it('the refresh button forces a load, whose reply clears the selection and the error line', async () => {
    await open();
    ipc.queue('list_all_processes', () => {
      throw { code: 'internal', message: 'lsof went away' };
    });
    await wait(REFRESH_MS);
    expect(error()).toBe('Action failed: lsof went away');
    expect(shownPids()).toEqual([100, 110, 120, 200]);

    await select(100);
    expect($('[data-total="selected"]').textContent).toBe('1');
    await click($('.proc-refresh'));
    await settle();
    expect(loads()).toBe(3);
    expect(error()).toBe('');
    expect($('[data-total="selected"]').textContent).toBe('0');
    expect(rowOf(100).querySelector<HTMLInputElement>('input')!.checked).toBe(false);
  });
});

describe('processes: terminating', () => {
  it('asks before force-terminating a protected row; cancelling sends nothing and keeps the selection', async () => {
    await open();
    await select(110);
    await select(120);
    expect($('.proc-terminate').textContent).toBe('Terminate selected (2)');
    await click($('.proc-terminate'));
    const dialog = $('.protected-dialog');
    expect(dialog.querySelector('.modal-title')!.textContent).toBe('Force-terminate protected processes?');
    expect($$('.protected-row').map((row) => row.textContent)).toEqual([
      'helper120Started less than 10 minutes ago — you may be using it right now',
    ]);

    await wait(3 * REFRESH_MS);
    expect(loads()).toBe(1);
    await click(dialog.querySelector('.btn:not(.btn-danger)')!);
    expect(page.root.querySelector('.protected-dialog')).toBeNull();
    expect(ipc.argsOf('prepare_operation')).toEqual([]);
    expect($('[data-total="selected"]').textContent).toBe('2');

    ipc.queue('prepare_operation', () => prepareReply('force', 2));
    await click($('.proc-terminate'));
    await click($('.protected-dialog .btn-danger'));
    await settle();
    expect(ipc.argsOf('prepare_operation')).toEqual([
      { request: { type: 'process', snapshot_id: SNAPSHOT, process_keys: ['key-110', 'key-120'], mode: 'force' } },
    ]);
    expect($('[data-total="selected"]').textContent).toBe('0');
    expect($('.confirm-dialog .confirm-summary').textContent).toBe('Ready to force-terminate 2 processes');

    await wait(3 * REFRESH_MS);
    expect(loads()).toBe(1);
    const result: ExecutionResult = {
      kind: 'process',
      value: {
        killed: [110],
        failed: [120],
        details: [
          { pid: 110, name: 'node', success: true, message: { code: 'kill_terminated', message: '已终止' } },
          { pid: 120, name: 'helper', success: false, message: { code: 'kill_failed', message: '失败: x', params: [['reason', 'EINVAL']] } },
        ],
      },
    };
    const executed = ipc.defer<ExecutionResult>('execute_operation');
    await click($('.confirm-dialog .btn-danger'));
    expect(page.root.querySelector('.confirm-dialog')).toBeNull();
    expect(ipc.argsOf('execute_operation')).toEqual([{ operationId: 'b'.repeat(64) }]);
    expect($<HTMLButtonElement>('.proc-terminate').disabled).toBe(true);
    await wait(3 * REFRESH_MS);
    expect(loads()).toBe(1);

    executed.resolve(result);
    await settle();
    expect(success()).toBe('Terminated 1 process, 1 failed');
    expect($('.proc-failed h3').textContent).toBe('Not terminated');
    expect($$('.proc-failed li').map((li) => li.textContent)).toEqual(['helper120Failed: EINVAL']);
    expect(loads()).toBe(2);
  });

  it('a new list redraws only the rows that look different, and a kept row is picked under its new key', async () => {
    await open();
    const cells = new Map([100, 110, 120].map((pid) => [pid, rowOf(pid).textContent]));
    // Preact's hook before each component draws: which rows drew again.
    const hooks = options as unknown as { __r?: (vnode: VNode) => void };
    const previous = hooks.__r;
    const drawn: number[] = [];
    hooks.__r = (vnode) => {
      const type = vnode.type as { name?: string };
      if (type.name === 'ProcessLine') drawn.push((vnode.props as unknown as { entry: { row: ProcessListEntry } }).entry.row.pid);
      previous?.(vnode);
    };
    const next = ROWS.map((row) => ({
      ...row,
      selection_key: `${row.selection_key}-next`,
      uptime_secs: row.uptime_secs + 5,
      cpu_percent: row.pid === 100 ? 12.5 : row.cpu_percent,
    }));
    ipc.answers.list_all_processes = () => envelope(next, 'c'.repeat(64));
    try {
      await wait(REFRESH_MS);
      await settle();
    } finally {
      hooks.__r = previous;
    }
    expect(drawn).toEqual([100]);
    expect(rowOf(100).textContent).not.toBe(cells.get(100));
    for (const pid of [110, 120]) expect(rowOf(pid).textContent).toBe(cells.get(pid));
    await select(110);
    ipc.queue('prepare_operation', () => prepareReply('graceful', 1));
    await click($('.proc-terminate'));
    await settle();
    expect(ipc.argsOf('prepare_operation')[0]).toEqual({
      request: { type: 'process', snapshot_id: 'c'.repeat(64), process_keys: ['key-110-next'], mode: 'graceful' },
    });
  });

  it('terminates unprotected rows gracefully', async () => {
    await open();
    await select(110);
    ipc.queue('prepare_operation', () => prepareReply('graceful', 1));
    await click($('.proc-terminate'));
    await settle();
    expect(page.root.querySelector('.protected-dialog')).toBeNull();
    expect(ipc.argsOf('prepare_operation')[0]).toEqual({
      request: { type: 'process', snapshot_id: SNAPSHOT, process_keys: ['key-110'], mode: 'graceful' },
    });
    expect($('.confirm-dialog .confirm-summary').textContent).toBe('Ready to gracefully quit 1 process');
    expect($('.confirm-dialog .modal-title').textContent).toBe('Confirm this termination');
    expect([...page.root.querySelectorAll('.confirm-facts li')].map((li) => li.textContent)).toEqual([
      '1 target involved',
      'Valid for 10 more minutes — rescan after it expires',
    ]);

    // Cancelling the plan lets the refresh run again.
    await click($('.confirm-dialog .btn:not(.btn-danger)'));
    await wait(REFRESH_MS);
    expect(loads()).toBe(2);
  });

  it.each([
    ['prepare', 'process_gone', 'The operation expired or the snapshot was refreshed — rescan and try again: The process (PID 110) is already gone — rescan'],
    ['prepare', 'protected_force_only', 'Protected processes can only be force-terminated: Protected processes can only be force-terminated'],
    ['execute', 'history_write_failed', 'Nothing was done: the history entry for this action could not be written: The action failed and the history entry could not be written either (process · 未执行): disk full — check the History tab'],
  ])('a failed %s (%s) shows its kind of error and forces a load', async (step, code, shown) => {
    await open();
    const failure = {
      code,
      message: '受保护进程只能强制终止',
      params: code === 'process_gone' ? [['pid', '110']] : [['operation', 'process'], ['target', '未执行'], ['failure', 'disk full']],
    };
    if (step === 'prepare') {
      ipc.queue('prepare_operation', () => {
        throw failure;
      });
    } else {
      ipc.queue('prepare_operation', () => prepareReply('graceful', 1));
      ipc.queue('execute_operation', () => {
        throw failure;
      });
    }
    await select(110);
    await click($('.proc-terminate'));
    await settle();
    if (step === 'execute') {
      await click($('.confirm-dialog .btn-danger'));
      await settle();
    }
    expect(error()).toBe(shown);
    expect(page.root.querySelector('.message-error')!.getAttribute('role')).toBe('alert');
    expect(loads()).toBe(2);
  });

  it('adds a row to the whitelist by its full name, then loads again', async () => {
    await open();
    await click(rowOf(100).querySelector('.proc-whitelist')!);
    await settle();
    expect(ipc.argsOf('add_whitelist')).toEqual([{ kind: 'process', value: 'code-editor', note: 'process view add' }]);
    expect(success()).toBe('code-editor added to whitelist; hidden from future scans');
    expect(loads()).toBe(2);
  });
});

describe('processes: the store build', () => {
  it('shows the sandbox notice in place of every termination control', async () => {
    await open(ROWS, { flavor: 'mas' });
    expect($('.proc-mas-notice').textContent).toBe(
      'The App Store build runs in the system sandbox and cannot terminate other apps. This page still shows per-process memory and CPU usage.',
    );
    expect($$('input[type="checkbox"]')).toEqual([]);
    expect($$('.proc-whitelist')).toEqual([]);
    expect($$('.proc-terminate')).toEqual([]);
    expect($$('[role="columnheader"]').map((head) => head.textContent)).toEqual(['Name', 'CPU', 'Memory', 'Uptime', 'PID']);
  });
});

describe('processes: lifetime', () => {
  it('ends its timer on unmount and listens to nothing', async () => {
    await open();
    expect(vi.getTimerCount()).toBe(1);
    page.unmount();
    await wait(3 * REFRESH_MS);
    expect(vi.getTimerCount()).toBe(0);
    expect(loads()).toBe(1);
    expect(ipc.calls.filter((call) => call.cmd.startsWith('plugin:event|'))).toEqual([]);
    page = undefined as unknown as Mounted;
  });
});
