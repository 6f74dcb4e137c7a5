// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { playSound } from '../../sound';
import { WELCOME_KEY } from '../../storage';
import type { BuildFlavor } from '../../flavor';
import { envelope, FakeIpc, type Deferred } from '../../testing/fakeIpc';
import { mount, type Mounted } from '../../testing/mount';
import type { ExecutionResult, FullScan, ProcessRow } from '../../types';
import { ScanPage } from './ScanPage';
import { HEALTH, prepareReply, processRow } from './testing';

vi.mock('../../sound', () => ({ playSound: vi.fn() }));

const ROWS = [
  processRow({ selection_key: 'k-zombie', name: 'defunct', pid: 501, kind: 'zombie', risk: 'safe', default_select: true, reason_key: 'process.reason.zombie' }),
  processRow({ selection_key: 'k-hog', name: 'renderer', pid: 502, kind: 'hog', risk: 'low', default_select: true, reason_key: 'process.reason.highMemory' }),
  processRow({ selection_key: 'k-node', name: 'node', pid: 503 }),
];

const scanReply = (rows: ProcessRow[] = ROWS, snapshotId = 'a'.repeat(64), health = HEALTH) =>
  envelope<FullScan>({ health, processes: rows, scanned_at_ms: 1 }, snapshotId);

const SUBSCRIPTIONS = ['health:update', 'tray:scan', 'tray:optimize'];

let page: Mounted | null = null;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(WELCOME_KEY, 'true');
  vi.mocked(playSound).mockClear();
});

afterEach(() => {
  page?.unmount();
  page = null;
  vi.restoreAllMocks();
});

/** Mounts the page; scan_all answers `reply` unless `setUp` (run before the first scan) says otherwise. */
async function open({
  reply = scanReply() as unknown,
  setUp,
  flavor,
}: { reply?: unknown; setUp?: (ipc: FakeIpc) => void; flavor?: BuildFlavor } = {}) {
  const ipc = new FakeIpc();
  ipc.answers.scan_all = () => reply;
  setUp?.(ipc);
  page = mount(<ScanPage active />, { ipc, flavor });
  await page.settle();
  return page;
}

const $ = (selector: string) => page!.root.querySelector(selector);
const $$ = (selector: string) => [...page!.root.querySelectorAll(selector)];
const text = (selector: string) => $(selector)?.textContent ?? null;
const optimiseButton = () => $('.scan-optimize-button') as HTMLButtonElement;
const rescanButton = () => $('.scan-rescan') as HTMLButtonElement;
const checked = () => ($$('.scan-row-check') as HTMLInputElement[]).filter((box) => box.checked).map((box) => box.closest('li')!.dataset.key);
const click = async (el: Element | null) => {
  expect(el).not.toBeNull();
  act(() => (el as HTMLElement).click());
  await page!.settle();
};
const scans = () => page!.ipc.argsOf('scan_all').length;
const cmds = () =>
  page!.ipc.calls.map((c) => (c.cmd.startsWith('plugin:event|') ? `${c.cmd.slice('plugin:event|'.length)} ${c.args.event}` : c.cmd));

describe('welcome', () => {
  it('stands in for the page until Start, which stores the key and scans', async () => {
    localStorage.removeItem(WELCOME_KEY);
    await open();
    expect(text('.welcome-title')).toBe('Welcome to Tidora');
    expect($('.health-card')).toBeNull();
    expect(scans()).toBe(0);
    // The page still listens, so the menu-bar icon can scan.
    expect(SUBSCRIPTIONS.map((e) => page!.ipc.subscriptions(e).listened)).toEqual([1, 1, 1]);
    await click($('.welcome-start'));
    expect(localStorage.getItem(WELCOME_KEY)).toBe('true');
    expect($('.welcome')).toBeNull();
    expect(scans()).toBe(1);
    expect(text('.health-status')).toBe('Normal');
  });

  it('is not shown once the key holds "true"; any other value shows it', async () => {
    await open();
    expect($('.welcome')).toBeNull();
    page!.unmount();
    localStorage.setItem(WELCOME_KEY, 'yes');
    await open();
    expect($('.welcome')).not.toBeNull();
  });
});

describe('scanning', () => {
  it('scans on mount, listens for health, "Scan Now" and "One-Click Optimize" in that order, and ends all three on unmount', async () => {
    const { ipc } = await open();
    expect(cmds()).toEqual(['scan_all', 'listen health:update', 'listen tray:scan', 'listen tray:optimize']);
    expect(checked()).toEqual(['k-zombie', 'k-hog']);
    page!.unmount();
    page = null;
    expect(SUBSCRIPTIONS.map((e) => ipc.subscriptions(e))).toEqual(SUBSCRIPTIONS.map(() => ({ listened: 1, unlistened: 1 })));
  });

  it('selects by default only suggested rows that are neither protected nor whitelisted', async () => {
    await open({
      reply: scanReply([
        processRow({ selection_key: 'a', default_select: true }),
        processRow({ selection_key: 'b', default_select: true, protected: true }),
        processRow({ selection_key: 'c', default_select: true, whitelisted: true }),
      ]),
    });
    expect(checked()).toEqual(['a']);
    const boxes = $$('.scan-row-check') as HTMLInputElement[];
    expect(boxes.map((b) => b.disabled)).toEqual([false, false, true]);
    expect(boxes[1].title).toBe('Protected: can only be force-terminated, with confirmation');
    expect(boxes[2].title).toBe('On your whitelist — it cannot be selected');
  });

  it('shows a failed scan with its text, ends scanning and keeps no result', async () => {
    await open({
      setUp: (ipc) =>
        ipc.queue('scan_all', () => {
          throw { code: 'internal', message: '读取进程表失败' };
        }),
    });
    expect(text('[role="alert"]')).toBe('Scan failed: 读取进程表失败');
    expect(rescanButton().disabled).toBe(false);
    expect($('.scan-list')).toBeNull();
    expect(text('.health-status')).toBe('Reading...');
    expect($$('.health-ring-figure').map((f) => f.textContent)).toEqual(['—', '—', '—']);
    await click(rescanButton());
    expect($('[role="alert"]')).toBeNull();
    expect($('.scan-list')).not.toBeNull();
  });

  it('disables rescan and optimise while a scan runs; only the newest of overlapping scans counts', async () => {
    const { ipc } = await open();
    const first = ipc.defer('scan_all');
    const second = ipc.defer('scan_all');
    await click(rescanButton());
    expect(rescanButton().disabled).toBe(true);
    expect(optimiseButton().disabled).toBe(true);
    act(() => ipc.emit('tray:scan', null));
    await page!.settle();
    second.resolve(scanReply([processRow({ selection_key: 'new', default_select: true })], 'b'.repeat(64)));
    await page!.settle();
    first.resolve(scanReply([processRow({ selection_key: 'old', default_select: true })]));
    await page!.settle();
    expect(checked()).toEqual(['new']);
    expect(rescanButton().disabled).toBe(false);
  });

  it('takes health updates into the kept scan only, and ignores them before the first scan', async () => {
    let first!: Deferred<unknown>;
    const { ipc } = await open({ setUp: (ipc) => (first = ipc.defer('scan_all')) });
    const busy = { ...HEALTH, cpu_percent: 91.25, memory_used_mb: 20480, memory_percent: 85.1 };
    act(() => ipc.emit('health:update', busy));
    await page!.settle();
    expect(text('.health-status')).toBe('Reading...');
    first.resolve(scanReply());
    await page!.settle();
    expect(text('.health-status')).toBe('Normal');
    expect($$('.health-ring-figure').map((f) => f.textContent)).toEqual(['16.7%', '609MB / 23.5GB', '176GB / 252GB']);
    act(() => ipc.emit('health:update', busy));
    await page!.settle();
    expect(text('.health-status')).toBe('Under pressure');
    expect($$('.health-ring-figure').map((f) => f.textContent)).toEqual(['91.3%', '20.0GB / 23.5GB', '176GB / 252GB']);
    expect($$('.health-ring-percent').map((f) => f.textContent)).toEqual(['91%', '85%', '70%']);
    expect($$('.health-ring-value').map((c) => c.getAttribute('class'))).toEqual([
      'health-ring-value tone-bad',
      'health-ring-value tone-bad',
      'health-ring-value tone-fair',
    ]);
    expect($$('.scan-row').length).toBe(3);
  });
});

describe('rows', () => {
  it('shows the reason line, ports, risk chips for safe, low and dev only, and the protection', async () => {
    await open({
      reply: scanReply([
        processRow({ selection_key: 'a', name: 'api', risk: 'low', kind: 'hog', ports: [3000, 5432, 8080, 9000], reason_key: 'process.reason.highCpu', cpu_percent: 42.26, memory_mb: 1536.4 }),
        processRow({ selection_key: 'b', name: 'main', risk: 'hidden', kind: 'hog', protected: true, protected_reason_key: 'process.protect.parentOfOthers' }),
        processRow({ selection_key: 'c', name: 'plain', risk: 'safe', kind: 'zombie', protected: true }),
      ]),
    });
    const [api, main, plain] = $$('.scan-row');
    expect(api.querySelector('.chip')!.textContent).toBe('Low Risk');
    expect(api.querySelector('.chip-kind')!.textContent).toBe('Resource Hog');
    expect(api.querySelector('.scan-row-ports')!.textContent).toBe('3000,5432,8080 +1');
    expect(api.querySelector('.scan-row-reason')!.textContent).toBe(
      'High CPU usage · ports 3000/5432/8080 and 4 more (a service is running here — please confirm)',
    );
    expect(api.querySelector('.scan-row-cpu')!.textContent).toBe('42.3%');
    expect(api.querySelector('.scan-row-memory')!.textContent).toBe('1536 MB');
    expect(api.querySelector('.scan-row-protected')).toBeNull();
    expect(main.querySelectorAll('.chip').length).toBe(1);
    expect(main.classList.contains('is-protected')).toBe(true);
    expect(main.querySelector('.scan-row-mark')!.getAttribute('title')).toBe("It is the parent of another process (an app's main process)");
    expect(main.querySelector('.scan-row-protected')!.textContent).toBe("Protected: It is the parent of another process (an app's main process)");
    expect(plain.querySelector('.chip')!.textContent).toBe('Safe');
    expect(plain.querySelector('.scan-row-mark')!.getAttribute('title')).toBe('Protected process');
    expect(text('.scan-list-count')).toBe('3 items');
  });

  it('says so when there is nothing to optimise', async () => {
    await open({ reply: scanReply([]) });
    expect(text('.scan-list-empty')).toBe('Nothing to optimize right now.');
    expect(optimiseButton().disabled).toBe(true);
    expect(optimiseButton().textContent).toBe('Optimize');
  });

  it('whitelists a row by name, then rescans keeping the message', async () => {
    const { ipc } = await open();
    await click($$('.scan-row-whitelist')[2]);
    expect(ipc.argsOf('add_whitelist')).toEqual([{ kind: 'process', value: 'node', note: 'scan list add' }]);
    expect(scans()).toBe(2);
    expect(text('.scan-message')).toBe('node added to whitelist; hidden from future scans');
  });

  it('without "terminateProcess" shows the health card, the rescan button and the message line only', async () => {
    await open({ flavor: 'mas' });
    expect($('.health-card')).not.toBeNull();
    expect($('.scan-rescan')).not.toBeNull();
    expect($('.scan-optimize')).toBeNull();
    expect($('.scan-list')).toBeNull();
  });
});

describe('optimise', () => {
  const killed = (over: Partial<Extract<ExecutionResult, { kind: 'process' }>['value']> = {}): ExecutionResult => ({
    kind: 'process',
    value: { killed: [501, 502], failed: [], details: [], ...over },
  });

  it('labels the button with the count and follows the selection', async () => {
    await open();
    expect(optimiseButton().textContent).toBe('Optimize (2)');
    expect(text('.scan-notice')).toBe('This action cannot be undone');
    for (const box of $$('.scan-row-check').slice(0, 2)) await click(box);
    expect(optimiseButton().textContent).toBe('Optimize');
    expect(optimiseButton().disabled).toBe(true);
    await click($$('.scan-row-check')[2]);
    expect(optimiseButton().textContent).toBe('Optimize (1)');
  });

  it('prepares a graceful termination, and after it reports, flashes, plays and rescans keeping the result', async () => {
    const { ipc } = await open();
    ipc.answers.prepare_operation = prepareReply;
    const executed = ipc.defer<ExecutionResult>('execute_operation');
    await click(optimiseButton());
    expect(ipc.argsOf('prepare_operation')).toEqual([
      { request: { type: 'process', snapshot_id: 'a'.repeat(64), process_keys: ['k-zombie', 'k-hog'], mode: 'graceful' } },
    ]);
    expect(text('[role="dialog"] .modal-title')).toBe('Confirm this termination');
    await click($('[role="dialog"] .btn-danger'));
    expect($('[role="dialog"]')).toBeNull();
    expect(ipc.argsOf('execute_operation')).toEqual([{ operationId: 'o'.repeat(64) }]);
    expect(optimiseButton().disabled).toBe(true);
    executed.resolve(
      killed({
        killed: [501],
        failed: [502],
        details: [
          { pid: 501, name: 'defunct', success: true, message: { code: 'kill_terminated', message: '已终止' } },
          { pid: 502, name: 'renderer', success: false, message: { code: 'kill_still_alive', message: '仍存活' } },
        ],
      }),
    );
    await page!.settle();
    expect(scans()).toBe(2);
    expect(text('.scan-message')).toBe(
      'Terminated 1 process, 1 failed —— renderer: SIGKILL was sent but the system still reports the process as alive — it may be a zombie or kernel-protected',
    );
    expect(playSound).toHaveBeenCalledWith('success');
    await vi.waitFor(() => expect($('.success-flash')).not.toBeNull());
    expect(optimiseButton().disabled).toBe(false);
  });

  it('plays nothing when no process was terminated, and shows nothing for another kind of result', async () => {
    const { ipc } = await open();
    ipc.answers.prepare_operation = prepareReply;
    ipc.queue('execute_operation', () => killed({ killed: [], failed: [501] }), () => ({ kind: 'cache', value: {} }));
    await click(optimiseButton());
    await click($('[role="dialog"] .btn-danger'));
    expect(text('.scan-message')).toBe('Terminated 0 processes, 1 failed');
    await new Promise((ok) => setTimeout(ok, 50));
    expect($('.success-flash')).toBeNull();
    await click(rescanButton());
    await click(optimiseButton());
    await click($('[role="dialog"] .btn-danger'));
    expect($('.scan-message')).toBeNull();
    expect(playSound).not.toHaveBeenCalled();
    expect(optimiseButton().disabled).toBe(false);
    expect(scans()).toBe(4);
  });

  it('asks before touching protected rows: cancelling prepares nothing, confirming forces', async () => {
    const { ipc } = await open({
      reply: scanReply([
        processRow({ selection_key: 'p', name: 'Main', pid: 900, protected: true, protected_reason_key: 'process.protect.youngProcess' }),
        processRow({ selection_key: 'q', default_select: true }),
      ]),
    });
    ipc.answers.prepare_operation = prepareReply;
    await click($$('.scan-row-check')[0]);
    await click(optimiseButton());
    expect(text('[role="dialog"] .modal-title')).toBe('Force-terminate protected processes?');
    expect(text('.protected-row')).toBe('Main900Started less than 10 minutes ago — you may be using it right now');
    await click($('[role="dialog"] .btn:not(.btn-danger)'));
    expect($('[role="dialog"]')).toBeNull();
    expect(ipc.argsOf('prepare_operation')).toEqual([]);
    expect(checked()).toEqual(['p', 'q']);
    await click(optimiseButton());
    await click($('[role="dialog"] .btn-danger'));
    expect(ipc.argsOf('prepare_operation')).toEqual([
      { request: { type: 'process', snapshot_id: 'a'.repeat(64), process_keys: ['p', 'q'], mode: 'force' } },
    ]);
    expect(text('[role="dialog"] .modal-title')).toBe('Confirm this termination');
  });

  it.each([
    ['prepare', 'prepare_operation'],
    ['execute', 'execute_operation'],
  ])('a failed %s rescans first, then shows the error by its kind', async (_step, failing) => {
    const { ipc } = await open();
    ipc.answers.prepare_operation = prepareReply;
    const rescanned = ipc.defer('scan_all');
    ipc.answers[failing] = () => {
      throw { code: 'process_gone', message: '进程已不存在', params: [['pid', '501']] };
    };
    await click(optimiseButton());
    if (failing === 'execute_operation') await click($('[role="dialog"] .btn-danger'));
    expect(scans()).toBe(2);
    expect($('[role="alert"]')).toBeNull();
    rescanned.resolve(scanReply());
    await page!.settle();
    expect(text('[role="alert"]')).toBe('The operation expired or the snapshot was refreshed — rescan and try again: The process (PID 501) is already gone — rescan');
    expect(optimiseButton().disabled).toBe(false);
  });
});

describe('menu-bar events', () => {
  it('"Scan Now" rescans', async () => {
    const { ipc } = await open();
    act(() => ipc.emit('tray:scan', null));
    await page!.settle();
    expect(scans()).toBe(2);
  });

  it('"One-Click Optimize" rescans and prepares on the fresh reply\'s default selection', async () => {
    const { ipc } = await open();
    ipc.answers.prepare_operation = prepareReply;
    // The user changed the selection of the old scan; the fresh one decides.
    await click($$('.scan-row-check')[2]);
    ipc.queue('scan_all', () => scanReply([processRow({ selection_key: 'fresh', default_select: true }), processRow({ selection_key: 'other' })], 'c'.repeat(64)));
    act(() => ipc.emit('tray:optimize', null));
    await page!.settle();
    expect(ipc.argsOf('prepare_operation')).toEqual([
      { request: { type: 'process', snapshot_id: 'c'.repeat(64), process_keys: ['fresh'], mode: 'graceful' } },
    ]);
    expect($('[role="dialog"]')).not.toBeNull();
  });

  it('"One-Click Optimize" with nothing selected by default only scans', async () => {
    const { ipc } = await open({ reply: scanReply([processRow()]) });
    act(() => ipc.emit('tray:optimize', null));
    await page!.settle();
    expect(scans()).toBe(2);
    expect(ipc.argsOf('prepare_operation')).toEqual([]);
    expect($('[role="dialog"]')).toBeNull();
  });

  it('logs a subscription that failed, and one that could not be ended', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { ipc } = await open({
      setUp: (ipc) =>
        ipc.queue('plugin:event|listen', () => {
          throw 'refused';
        }),
    });
    expect(log).toHaveBeenCalledWith('注册扫描事件监听失败', 'refused');
    ipc.answers['plugin:event|unlisten'] = () => {
      throw 'gone';
    };
    page!.unmount();
    page = null;
    await new Promise((ok) => setTimeout(ok, 0));
    expect(log).toHaveBeenCalledWith('取消立即扫描监听失败', 'gone');
    expect(log).toHaveBeenCalledWith('取消一键优化监听失败', 'gone');
  });
});
