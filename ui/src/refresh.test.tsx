// @vitest-environment happy-dom
import { useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadErrorText, type CommandError } from './errors';
import { useI18n } from './i18n';
import { actingSelection, REFRESH_MS, RefreshingLoad, useRefreshingLoad } from './refresh';
import { mount, type Mounted } from './testing/mount';

interface Pending {
  resolve: (value: string) => void;
  reject: (err: unknown) => void;
}

let pending: Pending[] = [];
const fetch = vi.fn(
  () =>
    new Promise<string>((resolve, reject) => {
      pending.push({ resolve, reject });
    }),
);
const settle = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
const wait = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

beforeEach(() => {
  vi.useFakeTimers();
  pending = [];
  fetch.mockClear();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('refreshing load', () => {
  // Each step: "load" (unforced), "force", "busy", "idle", "ok N" / "fail N" (the N-th fetch
  // answers), "wait MS", "dispose", and the checks "calls N" (fetches so far) and "timers N"
  // (pending timers). Every case starts with the load on mount (fetch 1).
  const cases: Array<{ name: string; steps: string[]; kept: string[]; failed: string[]; held?: string[]; fetches: number }> = [
    { name: 'the reply of the newest load is kept', steps: ['ok 1'], kept: ['reply 1'], failed: [], fetches: 1 },
    {
      name: 'an older reply after a newer one is dropped',
      steps: ['force', 'ok 2', 'ok 1'],
      kept: ['reply 2'],
      failed: [],
      fetches: 2,
    },
    {
      name: 'an older reply before the newer one is dropped too',
      steps: ['force', 'ok 1', 'ok 2'],
      kept: ['reply 2'],
      failed: [],
      fetches: 2,
    },
    {
      name: 'an unforced reply that arrives once the page became busy is dropped, and handed over as held back',
      steps: ['busy', 'ok 1'],
      kept: [],
      failed: [],
      held: ['reply 1'],
      fetches: 1,
    },
    { name: 'an older reply is not held back', steps: ['force', 'busy', 'ok 1'], kept: [], failed: [], fetches: 2 },
    { name: 'nor a failure while busy', steps: ['ok 1', 'load', 'busy', 'fail 2'], kept: ['reply 1'], failed: [], fetches: 2 },
    {
      name: 'a forced reply is kept although the page is busy',
      steps: ['ok 1', 'busy', 'force', 'ok 2'],
      kept: ['reply 1', 'reply 2'],
      failed: [],
      fetches: 2,
    },
    { name: 'an unforced load is skipped while busy', steps: ['ok 1', 'busy', 'load'], kept: ['reply 1'], failed: [], fetches: 1 },
    { name: 'a failed newest load is reported', steps: ['fail 1'], kept: [], failed: ['boom'], fetches: 1 },
    {
      name: 'a failed older load is not',
      steps: ['force', 'fail 1', 'ok 2'],
      kept: ['reply 2'],
      failed: [],
      fetches: 2,
    },
    {
      name: 'the timer loads every 5000 ms while the page is not busy',
      steps: ['ok 1', `wait ${REFRESH_MS - 1}`, 'calls 1', 'wait 1', 'calls 2', 'ok 2', `wait ${REFRESH_MS}`, 'ok 3'],
      kept: ['reply 1', 'reply 2', 'reply 3'],
      failed: [],
      fetches: 3,
    },
    {
      name: 'a load slower than the period is waited for, not overtaken, and its reply counts',
      steps: ['load', 'calls 1', `wait ${3 * REFRESH_MS}`, 'calls 1', 'ok 1', `wait ${REFRESH_MS}`, 'calls 2', 'ok 2'],
      kept: ['reply 1', 'reply 2'],
      failed: [],
      fetches: 2,
    },
    {
      name: 'the timer stops while busy and starts again, a full period later',
      steps: [
        ...['ok 1', 'timers 1', 'wait 3000', 'busy', 'timers 0', 'wait 20000', 'idle', 'timers 1'],
        ...[`wait ${REFRESH_MS - 1}`, 'calls 1', 'wait 1', 'calls 2', 'ok 2'],
      ],
      kept: ['reply 1', 'reply 2'],
      failed: [],
      fetches: 2,
    },
    {
      name: 'nothing loads or lands after dispose',
      steps: ['force', 'dispose', 'timers 0', 'ok 1', 'ok 2', `wait ${3 * REFRESH_MS}`, 'force'],
      kept: [],
      failed: [],
      fetches: 2,
    },
  ];

  it.each(cases)('$name', async ({ steps, kept, failed, held = [], fetches }) => {
    let busy = false;
    const seen = { kept: [] as string[], failed: [] as string[], held: [] as string[] };
    const loader = new RefreshingLoad<string>({
      fetch,
      isBusy: () => busy,
      onKept: (value) => seen.kept.push(value),
      onFailed: (err: CommandError) => seen.failed.push(err.code),
      onHeldBack: (value) => seen.held.push(value),
    });
    loader.start();
    for (const step of steps) {
      const [verb, arg] = step.split(' ');
      const n = Number(arg);
      if (verb === 'load') void loader.load();
      else if (verb === 'force') void loader.load(true);
      else if (verb === 'busy' || verb === 'idle') {
        busy = verb === 'busy';
        loader.syncTimer();
      } else if (verb === 'ok') pending[n - 1].resolve(`reply ${n}`);
      else if (verb === 'fail') pending[n - 1].reject({ code: 'boom', message: 'x' });
      else if (verb === 'wait') await vi.advanceTimersByTimeAsync(n);
      else if (verb === 'dispose') loader.dispose();
      else if (verb === 'calls') expect(fetch, step).toHaveBeenCalledTimes(n);
      else if (verb === 'timers') expect(vi.getTimerCount(), step).toBe(n);
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(seen).toEqual({ kept, failed, held });
    expect(fetch).toHaveBeenCalledTimes(fetches);
  });
});

// A page in miniature: rows, a selection and the pointer over the list make it busy.
function ListPage({ active }: { active?: boolean }) {
  const { tText } = useI18n();
  const [rows, setRows] = useState<string[]>([]);
  const [selected, setSelected] = useState<string[]>([]);
  const [pointer, setPointer] = useState(false);
  const [error, setError] = useState('');
  const { loading, load } = useRefreshingLoad<string>({
    fetch,
    busy: pointer || selected.length > 0,
    active,
    onKept: (value) => {
      setRows(value.split(','));
      setSelected([]);
    },
    onFailed: (err) => setError(loadErrorText(err, tText)),
  });
  return (
    <div>
      <ul id="rows" onMouseEnter={() => setPointer(true)} onMouseLeave={() => setPointer(false)}>
        {rows.map((row) => (
          <li key={row} onClick={() => setSelected([...selected, row])}>
            {row}
          </li>
        ))}
      </ul>
      <p id="state">{`${loading ? 'loading' : 'idle'}|${selected.join(',')}|${error}`}</p>
      <button type="button" onClick={() => void load(true)}>
        refresh
      </button>
    </div>
  );
}

describe('refreshing load in a page', () => {
  let page: Mounted;
  let root: HTMLElement;
  beforeEach(() => {
    page = mount(<ListPage />);
    root = page.root;
  });
  afterEach(() => page.unmount());

  const state = () => root.querySelector('#state')!.textContent;
  const rows = () => [...root.querySelectorAll('li')].map((li) => li.textContent);
  const click = (element: Element) => act(() => (element as HTMLElement).click());

  it('a kept reply replaces the rows and clears the selection; a failed one keeps them', async () => {
    expect(state()).toBe('loading||');
    pending[0].resolve('a,b');
    await settle();
    expect(rows()).toEqual(['a', 'b']);
    click(root.querySelector('li')!);
    expect(state()).toBe('idle|a|');

    // A selection stops the timer; the refresh button still loads, and its reply clears it.
    await wait(3 * REFRESH_MS);
    expect(fetch).toHaveBeenCalledTimes(1);
    click(root.querySelector('button')!);
    pending[1].resolve('a,b,c');
    await settle();
    expect(rows()).toEqual(['a', 'b', 'c']);
    expect(state()).toBe('idle||');

    await wait(REFRESH_MS);
    expect(fetch).toHaveBeenCalledTimes(3);
    pending[2].reject({ code: 'internal', message: 'list failed' });
    await settle();
    expect(rows()).toEqual(['a', 'b', 'c']);
    expect(state()).toBe('idle||Action failed: list failed');
  });

  it('the pointer over the list stops the refresh until it leaves', async () => {
    pending[0].resolve('a');
    await settle();
    act(() => void root.querySelector('#rows')!.dispatchEvent(new Event('mouseenter')));
    await wait(4 * REFRESH_MS);
    expect(fetch).toHaveBeenCalledTimes(1);
    act(() => void root.querySelector('#rows')!.dispatchEvent(new Event('mouseleave')));
    await wait(REFRESH_MS);
    expect(fetch).toHaveBeenCalledTimes(2);
  });

  it('ends its timer on unmount and ignores a reply that lands afterwards', async () => {
    const errors = vi.spyOn(console, 'error');
    page.unmount();
    pending[0].resolve('late');
    await wait(4 * REFRESH_MS);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
    expect(errors).not.toHaveBeenCalled();
    errors.mockRestore();
  });
});

describe('timed loads on a phase', () => {
  it('each load of the timer starts the phase after its beat; the first and forced ones at once', async () => {
    const loader = new RefreshingLoad<string>({ fetch, isBusy: () => false, onKept: () => {}, onFailed: () => {}, phaseMs: 100 });
    loader.start();
    expect(fetch).toHaveBeenCalledTimes(1);
    pending[0].resolve('a');
    await vi.advanceTimersByTimeAsync(REFRESH_MS - 1);
    void loader.load(true);
    expect(fetch).toHaveBeenCalledTimes(2);
    pending[1].resolve('b');
    await vi.advanceTimersByTimeAsync(100);
    expect(fetch).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetch).toHaveBeenCalledTimes(3);
    loader.dispose();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('refreshing load on a hidden page', () => {
  const hosts: Mounted[] = [];
  afterEach(() => hosts.splice(0).forEach((host) => host.unmount()));
  const show = (active: boolean) => {
    const host = hosts[0];
    act(() => host.rerender(<ListPage active={active} />));
  };
  const rows = () => [...hosts[0].root.querySelectorAll('li')].map((li) => li.textContent);

  it('goes on loading, and shows only the newest reply, once shown', async () => {
    hosts.push(mount(<ListPage active={false} />));
    pending[0].resolve('a');
    await settle();
    await wait(REFRESH_MS);
    expect(fetch).toHaveBeenCalledTimes(2);
    pending[1].resolve('a,b');
    await settle();
    expect(rows()).toEqual([]);
    show(true);
    await settle();
    expect(rows()).toEqual(['a', 'b']);
    // Shown, a reply is drawn as it lands; hidden again, it waits once more.
    await wait(REFRESH_MS);
    pending[2].resolve('c');
    await settle();
    expect(rows()).toEqual(['c']);
    show(false);
    await wait(REFRESH_MS);
    pending[3].resolve('d');
    await settle();
    expect(rows()).toEqual(['c']);
    show(true);
    await settle();
    expect(rows()).toEqual(['d']);
  });
});

describe('acting on chosen rows', () => {
  interface Row {
    id: number;
    key: string;
  }
  const held = (rows: Row[]) => ({ snapshot_id: 'newer', expires_at_ms: 0, value: rows });
  const act = (chosen: Row[], heldBack: ReturnType<typeof held> | null) =>
    actingSelection(chosen, 'shown', heldBack, (a, b) => a.id === b.id, (row) => row.key);

  it.each([
    ['nothing held back: the shown snapshot', null, { snapshotId: 'shown', keys: ['a1', 'a2'] }],
    [
      'a newer list with every chosen row: its snapshot and keys',
      held([{ id: 2, key: 'b2' }, { id: 3, key: 'b3' }, { id: 1, key: 'b1' }]),
      { snapshotId: 'newer', keys: ['b1', 'b2'] },
    ],
    ['a newer list without one of them: the shown snapshot', held([{ id: 1, key: 'b1' }]), { snapshotId: 'shown', keys: ['a1', 'a2'] }],
  ])('%s', (_why, heldBack, expected) => {
    expect(act([{ id: 1, key: 'a1' }, { id: 2, key: 'a2' }], heldBack)).toEqual(expected);
  });
});
