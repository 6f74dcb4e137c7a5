// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LIST_PHASE_MS, REFRESH_MS } from '../../refresh';
import { envelope, FakeIpc } from '../../testing/fakeIpc';
import { mount, type Mounted } from '../../testing/mount';
import { appChild, runningApp } from '../../testing/rows';
import type { ExecutionResult, PrepareReply, RunningApp } from '../../types';
import { ApplicationsPage } from './ApplicationsPage';

const SNAPSHOT = 'c'.repeat(64);
const OPERATION = 'd'.repeat(64);

const EDITOR = runningApp('Code Editor', {
  bundle_path: '/Applications/Code Editor.app',
  bundle_id: 'com.example.CodeEditor',
  memory_mb: 1536,
  cpu_percent: 55,
  ports: [3000, 5173, 8080, 9229],
  children: [
    appChild(500, { name: 'Code Editor', is_main: true, memory_mb: 1200, cpu_percent: 40 }),
    appChild(510, {
      parent_pid: 500,
      name: 'Code Helper',
      depth: 1,
      ports: [3000, 5173],
      protected: true,
      protected_reason_key: 'process.protect.multiProcessComponent',
      memory_mb: 300,
    }),
    appChild(520, { parent_pid: 510, name: 'Code Helper (GPU)', depth: 2, memory_mb: 36 }),
  ],
});
const NOTES = runningApp('Notes', { bundle_id: '', bundle_path: '/home/me/Applications/Notes.app', memory_mb: 200.5, cpu_percent: 1.2 });
const LOCKED = runningApp('Locked', {
  children: [appChild(600, { name: 'Locked', is_main: true, whitelisted: true, protected: true })],
});
const FINDER = runningApp('Finder', { bundle_path: '/System/Library/CoreServices/Finder.app', is_system: true });
const APPS = [EDITOR, NOTES, LOCKED, FINDER];

let page: Mounted;
let ipc: FakeIpc;

const settle = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
const wait = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const $ = (selector: string) => page.root.querySelector<HTMLElement>(selector)!;
const $$ = (selector: string) => [...page.root.querySelectorAll<HTMLElement>(selector)];
const click = (element: Element) => act(() => (element as HTMLElement).click());
const loads = () => ipc.argsOf('list_applications').length;
const shownNames = () => $$('.app-name').map((name) => name.textContent);
const rowOf = (app: RunningApp) => $(`.app-row[data-bundle-path="${app.bundle_path}"]`);
const button = (app: RunningApp, kind: 'quit' | 'force-quit') => rowOf(app).querySelector<HTMLButtonElement>(`.app-${kind}`)!;
const success = () => page.root.querySelector('.message-success')?.textContent ?? '';
const error = () => page.root.querySelector('.message-error')?.textContent ?? '';
const typeSearch = (text: string) =>
  act(() => {
    const input = page.root.querySelector<HTMLInputElement>('.app-search input')!;
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });

const prepareReply = (kind: 'app_terminate' | 'app_graceful_quit'): PrepareReply => ({
  operation_id: OPERATION,
  kind,
  expires_at_ms: Date.now() + 600_000,
  item_count: 1,
  estimated_bytes: 0,
  summary_key: kind === 'app_terminate' ? 'opSummary.appTerminate' : 'opSummary.appGracefulQuit',
  summary_params: [
    ['apps', '1'],
    ['processes', '3'],
  ],
});

async function open(apps: RunningApp[] = APPS) {
  ipc = new FakeIpc();
  ipc.answers.list_applications = () => envelope(apps, SNAPSHOT);
  page = mount(<ApplicationsPage active />, { ipc });
  await settle();
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  page?.unmount();
  vi.useRealTimers();
});

describe('applications: the list', () => {
  it('shows each application with its marks and figures, and the totals of the shown ones', async () => {
    await open();
    expect(shownNames()).toEqual(['Code Editor', 'Notes', 'Locked']);
    const editor = rowOf(EDITOR);
    expect([...editor.querySelectorAll('.chip')].map((chip) => chip.textContent)).toEqual(['Caution']);
    expect(editor.querySelector('.ports-pill')!.textContent).toBe('3000,5173,8080 +1');
    expect(editor.querySelector('.ports-pill')!.getAttribute('title')).toBe('Listening: 3000, 5173, 8080, 9229');
    expect([...editor.querySelectorAll('.app-facts > span')].map((fact) => fact.textContent)).toEqual([
      'com.example.CodeEditor',
      '1.50 GB',
      'CPU 55.0',
      'Processes 3',
      '1h',
    ]);
    expect(editor.querySelector('.cpu-high')).not.toBeNull();
    expect(button(EDITOR, 'quit').title).toBe('Ask the app to quit (it can save its work first)');
    expect(button(EDITOR, 'force-quit').title).toBe('Terminate the whole process tree (irreversible, unsaved work is lost)');
    expect(rowOf(NOTES).querySelector('.app-subtitle')!.textContent).toBe('Notes.app');
    expect(rowOf(NOTES).querySelector('.app-icon-fallback')).not.toBeNull();
    expect([...rowOf(LOCKED).querySelectorAll('.chip')].map((chip) => chip.textContent)).toEqual(['Whitelisted', 'Caution']);

    const totals = () => Object.fromEntries($$('[data-total]').map((dd) => [dd.dataset.total, dd.textContent]));
    expect(totals()).toEqual({ apps: '3', memory: '1.8 GB', cpu: '57.2' });

    // The same on/off switch as the Uninstaller's, on by default.
    expect($('.app-hide-system input').getAttribute('role')).toBe('switch');
    expect(($('.app-hide-system input') as HTMLInputElement).checked).toBe(true);
    await click($('.app-hide-system input'));
    expect(($('.app-hide-system input') as HTMLInputElement).checked).toBe(false);
    expect(shownNames()).toEqual(['Code Editor', 'Notes', 'Locked', 'Finder']);
    expect([...rowOf(FINDER).querySelectorAll('.chip')].map((chip) => chip.textContent)).toEqual(['System']);
    expect(totals().apps).toBe('4');
  });

  it('searches name, bundle identifier and bundle path, lower-casing both sides', async () => {
    await open();
    const cases: Array<[string, string[]]> = [
      ['editor', ['Code Editor']],
      [' CODEEDITOR ', ['Code Editor']],
      ['/home/me', ['Notes']],
      ['finder', []],
      ['', ['Code Editor', 'Notes', 'Locked']],
    ];
    for (const [text, names] of cases) {
      typeSearch(text);
      expect(shownNames(), text).toEqual(names);
    }
  });

  it('shows the processes of an expanded application as a table, kept open across loads', async () => {
    await open();
    await click(rowOf(EDITOR).querySelector('.row-toggle')!);
    const rows = () => [...rowOf(EDITOR).querySelectorAll<HTMLElement>('.app-child-row')];
    expect(rows().map((row) => row.querySelector('.app-child-name')!.getAttribute('style'))).toEqual([
      'padding-left: 4px;',
      'padding-left: 18px;',
      'padding-left: 32px;',
    ]);
    const [main, helper, gpu] = rows();
    expect(main.querySelector('.app-child-mark')).toBeNull();
    expect(main.querySelector('.app-child-line')!.textContent).toBe('Code EditorMain');
    expect(helper.querySelector('.app-child-mark')).not.toBeNull();
    expect(helper.querySelector('.app-child-line')!.textContent).toBe('Code HelperCaution3000,5173');
    expect(helper.querySelector('.app-child-reason')!.textContent).toBe(
      'Part of a known multi-process app — that is how those apps are built',
    );
    expect([...helper.querySelectorAll('.app-num')].map((cell) => cell.textContent)).toEqual(['0.0', '300M', '510']);
    expect(helper.querySelector('.app-child-badge')!.textContent).toBe('Caution');
    expect(gpu.querySelector('.app-child-badge')!.textContent).toBe('');
    expect(rowOf(EDITOR).querySelector('.row-toggle')!.getAttribute('title')).toBe('Collapse');

    // The next load brings new selection keys; the row stays open.
    ipc.answers.list_applications = () =>
      envelope(
        APPS.map((app) => ({ ...app, selection_key: `${app.selection_key}-2` })),
        'e'.repeat(64),
      );
    await wait(REFRESH_MS + LIST_PHASE_MS);
    expect(loads()).toBe(2);
    expect(rows()).toHaveLength(3);
    expect(page.root.querySelectorAll('.app-children')).toHaveLength(1);
  });

  it.each([
    ['a search', [EDITOR], 'zzz', true, 'No app matches your search.'],
    ['a search among hidden system applications', [FINDER], 'finder', true, 'No app matches your search.'],
    ['hidden system applications, no search', [FINDER], '', true, 'No running apps to show.'],
    ['nothing running', [], '', false, 'No running apps to show.'],
  ])('an empty result after %s', async (_why, apps, text, hideSystem, shown) => {
    await open(apps);
    typeSearch(text);
    if (!hideSystem) await click($('.app-hide-system input'));
    expect(shownNames()).toEqual([]);
    expect($('.list-empty').textContent).toBe(shown);
  });
});

describe('applications: hidden', () => {
  it('keeps loading without drawing anything; shown, it draws the newest list in the kept search and expanded rows', async () => {
    ipc = new FakeIpc();
    ipc.answers.list_applications = () => envelope(APPS, SNAPSHOT);
    page = mount(<ApplicationsPage active={false} />, { ipc });
    await settle();
    expect(page.root.innerHTML).toBe('');
    page.rerender(<ApplicationsPage active />);
    expect(shownNames()).toEqual(['Code Editor', 'Notes', 'Locked']);

    typeSearch('code');
    await click(rowOf(EDITOR).querySelector('.row-toggle')!);
    const runner = runningApp('Code Runner', { bundle_path: '/Applications/Code Runner.app' });
    const editor = { ...EDITOR, cpu_percent: 12, children: [...EDITOR.children, appChild(530, { parent_pid: 500, depth: 1 })] };
    ipc.answers.list_applications = () => envelope([editor, NOTES, runner, LOCKED, FINDER], 'e'.repeat(64));

    page.rerender(<ApplicationsPage active={false} />);
    expect(page.root.innerHTML).toBe('');
    await wait(REFRESH_MS + LIST_PHASE_MS);
    expect(loads()).toBe(2);
    expect(page.root.innerHTML).toBe('');

    page.rerender(<ApplicationsPage active />);
    expect(shownNames()).toEqual(['Code Editor', 'Code Runner']);
    expect($('[data-total="apps"]').textContent).toBe('2');
    expect(page.root.querySelector<HTMLInputElement>('.app-search input')!.value).toBe('code');
    expect(rowOf(EDITOR).querySelector('.cpu-normal')!.textContent).toBe('CPU 12.0');
    expect(rowOf(EDITOR).querySelectorAll('.app-child-row')).toHaveLength(4);
  });
});

describe('applications: acting', () => {
  it('keeps refreshing while rows are expanded or the pointer is over them', async () => {
    await open();
    await click(rowOf(EDITOR).querySelector('.row-toggle')!);
    act(() => void $('.app-list').dispatchEvent(new Event('mouseenter')));
    await wait(2 * REFRESH_MS + LIST_PHASE_MS);
    expect(loads()).toBe(3);
  });

  it('locks both buttons of an application with a whitelisted process; a system application sends nothing', async () => {
    await open();
    expect(button(LOCKED, 'quit').disabled).toBe(true);
    expect(button(LOCKED, 'force-quit').disabled).toBe(true);
    expect(button(LOCKED, 'quit').title).toBe('This app has whitelisted processes and will not be terminated');

    await click($('.app-hide-system input'));
    await click(button(FINDER, 'quit'));
    await click(button(FINDER, 'force-quit'));
    await settle();
    expect(ipc.argsOf('prepare_operation')).toEqual([]);
    expect(page.root.querySelector('[role="dialog"]')).toBeNull();
  });

  it('asks before force-quitting an application with protected processes; cancelling starts the refresh again', async () => {
    await open();
    await click(button(EDITOR, 'force-quit'));
    const dialog = $('.force-dialog');
    expect(dialog.textContent).toBe(
      'Force quit Code Editor?' +
        'This app has protected processes. Force quitting kills the whole process tree and cannot be undone.' +
        '1 protected, 0 whitelisted processes.' +
        'CancelForce quit',
    );
    await wait(2 * REFRESH_MS);
    expect(loads()).toBe(1);

    await click(dialog.querySelector('.btn:not(.btn-danger)')!);
    expect(page.root.querySelector('.force-dialog')).toBeNull();
    await wait(REFRESH_MS + LIST_PHASE_MS);
    expect(loads()).toBe(2);

    // The background cancels too.
    await click(button(EDITOR, 'force-quit'));
    await click($('.modal-backdrop'));
    expect(page.root.querySelector('.force-dialog')).toBeNull();
    expect(ipc.argsOf('prepare_operation')).toEqual([]);
  });

  it('force-quits: counts the processes killed and lists each failure', async () => {
    await open();
    ipc.queue('prepare_operation', () => prepareReply('app_terminate'));
    await click(button(EDITOR, 'force-quit'));
    await click($('.force-dialog .btn-danger'));
    await settle();
    expect(ipc.argsOf('prepare_operation')).toEqual([
      { request: { type: 'app_terminate', snapshot_id: SNAPSHOT, app_keys: ['app-Code Editor'], mode: 'force' } },
    ]);
    expect(button(EDITOR, 'quit').disabled).toBe(true);
    expect(button(NOTES, 'quit').disabled).toBe(false);
    expect($('.confirm-summary').textContent).toContain('Ready to terminate 3 processes across 1 app ');
    // A force quit reclaims no space: the dialog names it and shows no estimate.
    expect($('.confirm-dialog .modal-title').textContent).toBe('Confirm this termination');
    expect($('.confirm-facts').textContent).not.toContain('Estimated reclaim');

    const result: ExecutionResult = {
      kind: 'app_terminate',
      value: {
        killed: [500],
        failed: [510, 520],
        details: [
          { pid: 500, name: 'Code Editor', success: true, message: { code: 'kill_terminated', message: '已终止' } },
          { pid: 510, name: 'Code Helper', success: false, message: { code: 'kill_still_alive', message: 'x' } },
          { pid: 520, name: 'Code Helper (GPU)', success: false, message: { code: 'kill_permission_denied', message: 'y' } },
        ],
      },
    };
    const executed = ipc.defer<ExecutionResult>('execute_operation');
    await click($('.confirm-dialog .btn-danger'));
    expect(ipc.argsOf('execute_operation')).toEqual([{ operationId: OPERATION }]);
    await wait(2 * REFRESH_MS);
    expect(loads()).toBe(1);
    executed.resolve(result);
    await settle();
    expect(success()).toBe('Force-terminated 1 process of Code Editor');
    expect(error()).toBe(
      'Code Helper: SIGKILL was sent but the system still reports the process as alive — it may be a zombie or kernel-protected；' +
        'Code Helper (GPU): Permission denied — usually a root or system process, which Tidora should not even see',
    );
    expect(loads()).toBe(2);
    expect(button(EDITOR, 'quit').disabled).toBe(false);
  });

  it('acts in the snapshot of a list held back while the question was open', async () => {
    await open();
    const late = ipc.defer('list_applications');
    await wait(REFRESH_MS + LIST_PHASE_MS);
    await click(button(EDITOR, 'force-quit'));
    late.resolve(envelope(APPS.map((app) => ({ ...app, selection_key: `${app.selection_key}-2` })), 'e'.repeat(64)));
    await settle();
    ipc.queue('prepare_operation', () => prepareReply('app_terminate'));
    await click($('.force-dialog .btn-danger'));
    await settle();
    expect(ipc.argsOf('prepare_operation')).toEqual([
      { request: { type: 'app_terminate', snapshot_id: 'e'.repeat(64), app_keys: ['app-Code Editor-2'], mode: 'force' } },
    ]);
  });

  it('force-quits an application without protected processes at once', async () => {
    await open();
    ipc.queue('prepare_operation', () => prepareReply('app_terminate'));
    await click(button(NOTES, 'force-quit'));
    await settle();
    expect(page.root.querySelector('.force-dialog')).toBeNull();
    expect(ipc.argsOf('prepare_operation')[0]).toMatchObject({ request: { type: 'app_terminate', app_keys: ['app-Notes'] } });
    expect(page.root.querySelector('.confirm-dialog')).not.toBeNull();

    // Cancelling the plan ends the busy mark and the plan.
    await click($('.confirm-dialog .btn:not(.btn-danger)'));
    expect(button(NOTES, 'quit').disabled).toBe(false);
    await wait(REFRESH_MS + LIST_PHASE_MS);
    expect(loads()).toBe(2);
  });

  it('quits gracefully: one line per application that did not respond, and the count of the others', async () => {
    await open();
    ipc.queue('prepare_operation', () => prepareReply('app_graceful_quit'));
    await click(button(NOTES, 'quit'));
    await settle();
    expect(ipc.argsOf('prepare_operation')).toEqual([
      { request: { type: 'app_graceful_quit', snapshot_id: SNAPSHOT, app_keys: ['app-Notes'] } },
    ]);
    expect($('.confirm-dialog .modal-title').textContent).toBe('Confirm this quit request');
    expect($('.confirm-facts').textContent).not.toContain('Estimated reclaim');
    ipc.queue('execute_operation', () => ({
      kind: 'app_graceful_quit',
      value: [
        { app_name: 'Notes', bundle_id: '', quit_error: null },
        { app_name: 'Notes Helper', bundle_id: '', quit_error: { code: 'kill_failed', message: 'x', params: [['reason', 'timed out']] } },
      ],
    }));
    await click($('.confirm-dialog .btn-danger'));
    await settle();
    expect(success()).toBe('Asked Notes to quit (1 app confirmed quit)');
    expect(error()).toBe('Notes Helper did not respond to the quit request: Failed: timed out');
    expect(loads()).toBe(2);
  });

  it('a failed prepare clears the busy mark, shows the error and loads again', async () => {
    await open();
    ipc.queue('prepare_operation', () => {
      throw { code: 'snapshot_stale', message: '快照不存在或已失效' };
    });
    await click(button(NOTES, 'quit'));
    await settle();
    expect(error()).toBe('The operation expired or the snapshot was refreshed — rescan and try again: The scan has expired — rescan');
    expect(loads()).toBe(2);
    expect(button(NOTES, 'quit').disabled).toBe(false);
    expect(page.root.querySelector('[role="dialog"]')).toBeNull();
    await wait(REFRESH_MS + LIST_PHASE_MS);
    expect(loads()).toBe(3);
  });

  it('a failed execution shows its kind of error and loads again', async () => {
    await open();
    ipc.queue('prepare_operation', () => prepareReply('app_terminate'));
    ipc.queue('execute_operation', () => {
      throw { code: 'app_gone', message: '应用 Notes 已不存在，请重新扫描', params: [['app', 'Notes']] };
    });
    await click(button(NOTES, 'force-quit'));
    await settle();
    await click($('.confirm-dialog .btn-danger'));
    await settle();
    expect(error()).toBe('The operation expired or the snapshot was refreshed — rescan and try again: The app Notes no longer exists — rescan');
    expect(success()).toBe('');
    expect(loads()).toBe(2);
  });

  it('ends its timer on unmount and listens to nothing', async () => {
    await open();
    page.unmount();
    await wait(3 * REFRESH_MS);
    expect(vi.getTimerCount()).toBe(0);
    expect(loads()).toBe(1);
    expect(ipc.calls.filter((call) => call.cmd.startsWith('plugin:event|'))).toEqual([]);
    page = undefined as unknown as Mounted;
  });
});
