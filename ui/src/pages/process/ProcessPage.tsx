import { ArrowDown, ArrowUp, RefreshCw, ShieldAlert, ShieldPlus } from 'lucide-preact';
import { useCallback, useMemo, useRef, useState } from 'preact/hooks';
import { addWhitelist, executeOperation, listAllProcesses, prepareOperation, processOperation, type TerminationMode } from '../../commands';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { line, loadErrorLine, MessageLines, opErrorLine, type Line } from '../../components/MessageLines';
import { ProtectedDialog } from '../../components/ProtectedDialog';
import { pureRow } from '../../components/pureRow';
import { RowToggle } from '../../components/RowToggle';
import { SearchBox } from '../../components/SearchBox';
import { Totals } from '../../components/Totals';
import { WindowedList } from '../../components/WindowedList';
import { errorText, toCommandError } from '../../errors';
import { mayTerminate, useFlavor } from '../../flavor';
import { cpuLevel, formatCpu, formatMemoryTotal, formatPortsShort, formatRowMemory, formatUptime, sumFinite } from '../../format';
import { useI18n, type I18n, type TextKey } from '../../i18n';
import { actingSelection, useRefreshingLoad } from '../../refresh';
import { searchQuery } from '../../search';
import type { PrepareReply, ProcessListEntry, SnapshotEnvelope, TerminationDetail } from '../../types';
import type { PageProps } from '../types';
import {
  DEFAULT_SORT,
  filterProcesses,
  keepUnchangedLines,
  nextSort,
  parentPids,
  processTree,
  sortProcesses,
  type ProcessSortKey,
  type TreeLine,
} from './processList';
import './process.css';

type View = 'tree' | 'flat';

const NO_ROWS: ProcessListEntry[] = [];
const NO_LINES: TreeLine[] = [];
const NO_PARENTS: ReadonlySet<number> = new Set();

/** A row with its path line, before it has been drawn. */
const ROW_ESTIMATE_PX = 49;
const lineKey = (entry: TreeLine) => entry.row.pid;

const VIEWS = [
  { view: 'tree', label: 'process.viewTree', title: 'process.viewTreeTitle' },
  { view: 'flat', label: 'process.viewFlat', title: 'process.viewFlatTitle' },
] as const satisfies ReadonlyArray<{ view: View; label: TextKey; title: TextKey }>;

/** The statuses worth a chip of their own. */
const STATUS_CHIPS = new Set(['process.status.zombie', 'process.status.dead']);

/** The name a row shows: the text of its name key, else its name. */
function shownName(row: ProcessListEntry, t: I18n['t']): string {
  if (row.name_key === null) return row.name;
  const text = t(row.name_key);
  return text === row.name_key ? row.name : text;
}

function protectionText(row: ProcessListEntry, { t, tText }: I18n): string {
  return row.protected_reason_key ? tText(row.protected_reason_key, row.protected_reason_params) : t('process.protectedDefault');
}

/** The same process in two lists: a pid is only reused with another start time. */
const sameProcess = (a: ProcessListEntry, b: ProcessListEntry) => a.pid === b.pid && a.start_time === b.start_time;

interface ProtectedAsk {
  chosen: ProcessListEntry[];
  guarded: ProcessListEntry[];
}

export function ProcessPage({ active }: PageProps) {
  const { t, tText, effectiveLocale } = useI18n();
  const canTerminate = mayTerminate(useFlavor());

  // Null until the first list arrives: an empty list is only worth saying once there is one.
  const [list, setList] = useState<SnapshotEnvelope<ProcessListEntry[]> | null>(null);
  const [search, setSearch] = useState('');
  const [portsOnly, setPortsOnly] = useState(false);
  const [view, setView] = useState<View>('tree');
  const [collapsed, setCollapsed] = useState<ReadonlySet<number>>(() => new Set());
  const [sort, setSort] = useState(DEFAULT_SORT);
  const [selected, setSelected] = useState<ReadonlySet<string>>(() => new Set());
  const [preparing, setPreparing] = useState(false);
  const [executing, setExecuting] = useState(false);
  const [success, setSuccess] = useState<Line | null>(null);
  const [error, setError] = useState<Line | null>(null);
  const [failed, setFailed] = useState<TerminationDetail[]>([]);
  const [prepared, setPrepared] = useState<PrepareReply | null>(null);
  const [protectedAsk, setProtectedAsk] = useState<ProtectedAsk | null>(null);
  const [pointerOver, setPointerOver] = useState(false);

  // The rows must stay put while the user looks at them or acts on them. A hidden list has no
  // pointer over it, even when the page was switched away without the pointer leaving.
  const busy =
    protectedAsk !== null ||
    prepared !== null ||
    preparing ||
    executing ||
    (pointerOver && active) ||
    selected.size > 0;
  const heldBack = useRef<SnapshotEnvelope<ProcessListEntry[]> | null>(null);
  const { loading, load } = useRefreshingLoad({
    fetch: listAllProcesses,
    busy,
    active,
    onKept: (reply) => {
      heldBack.current = null;
      setList(reply);
      setSelected(new Set());
    },
    onHeldBack: (reply) => {
      heldBack.current = reply;
    },
    onFailed: (err) => setError(loadErrorLine(err)),
  });

  const rows = list?.value ?? NO_ROWS;
  const snapshotId = list?.snapshot_id ?? '';
  const collator = useMemo(() => new Intl.Collator(effectiveLocale), [effectiveLocale]);
  const query = searchQuery(search);
  // A hidden page keeps its list current but neither filters, orders nor draws its rows: a few
  // hundred rows worked through every refresh nobody sees cost the web process time and memory.
  // Showing it draws the newest list at once, with the search, order, collapsed rows and
  // selection kept.
  const filtered = useMemo(() => (active ? filterProcesses(rows, query, portsOnly) : NO_ROWS), [active, rows, query, portsOnly]);
  const parents = useMemo(() => (active ? parentPids(rows) : NO_PARENTS), [active, rows]);
  // A line that draws as before keeps its object, so a new list redraws only the rows that
  // changed on screen.
  const drawn = useRef<ReadonlyMap<number, TreeLine>>(new Map());
  const lines: TreeLine[] = useMemo(() => {
    if (!active) return NO_LINES;
    const ordering = { sort, collator, nameOf: (row: ProcessListEntry) => shownName(row, t) };
    const fresh =
      view === 'tree'
        ? processTree(filtered, parents, collapsed, ordering)
        : sortProcesses(filtered, ordering).map((row) => ({ row, depth: 0, isParent: false }));
    const kept = keepUnchangedLines(drawn.current, fresh);
    drawn.current = new Map(kept.map((entry) => [entry.row.pid, entry]));
    return kept;
  }, [active, filtered, parents, collapsed, sort, collator, view, t]);

  const selectedRows = rows.filter((row) => selected.has(row.selection_key));
  // A kept line may hold an older reading of its row: its selection key is the current list's.
  const keyOfPid = useMemo(() => new Map(rows.map((row) => [row.pid, row.selection_key])), [rows]);
  const currentKeys = useRef(keyOfPid);
  currentKeys.current = keyOfPid;

  // The rows' callbacks keep their identity, so that a row redraws only when its own props change.
  const toggleSelected = useCallback((pid: number) => {
    const key = currentKeys.current.get(pid);
    if (key === undefined) return;
    setSelected((current) => {
      const next = new Set(current);
      if (!next.delete(key)) next.add(key);
      return next;
    });
  }, []);

  const toggleCollapsed = useCallback((pid: number) => {
    setCollapsed((current) => {
      const next = new Set(current);
      if (!next.delete(pid)) next.add(pid);
      return next;
    });
  }, []);

  const prepare = async (chosen: ProcessListEntry[], mode: TerminationMode) => {
    const target = actingSelection(chosen, snapshotId, heldBack.current, sameProcess, (row) => row.selection_key);
    setProtectedAsk(null);
    setSuccess(null);
    setError(null);
    setFailed([]);
    setSelected(new Set());
    setPreparing(true);
    try {
      setPrepared(await prepareOperation(processOperation(target.snapshotId, target.keys, mode)));
    } catch (err) {
      setError(opErrorLine(err));
      void load(true);
    } finally {
      setPreparing(false);
    }
  };

  const terminate = () => {
    if (selectedRows.length === 0) return;
    const guarded = selectedRows.filter((row) => row.protected);
    // Protected processes can only be force-terminated, and only once the user says so.
    if (guarded.length > 0) setProtectedAsk({ chosen: selectedRows, guarded });
    else void prepare(selectedRows, 'graceful');
  };

  const execute = async () => {
    const operation = prepared;
    if (!operation) return;
    setPrepared(null);
    setExecuting(true);
    setSuccess(null);
    setError(null);
    try {
      const result = await executeOperation(operation.operation_id);
      if (result.kind === 'process') {
        const { killed, failed: notKilled, details } = result.value;
        setSuccess(
          line(
            (i) =>
              i.t('process.killSuccess', { count: killed.length }) +
              (notKilled.length > 0 ? i.t('process.killPartial', { failed: notKilled.length }) : ''),
          ),
        );
        setFailed(details.filter((detail) => !detail.success));
      }
    } catch (err) {
      setError(opErrorLine(err));
    } finally {
      setExecuting(false);
      void load(true);
    }
  };

  const addToWhitelist = async (row: ProcessListEntry) => {
    const name = row.full_name || row.name;
    try {
      await addWhitelist('process', name, 'process view add');
      setError(null);
      setSuccess(line((i) => i.t('scan.whitelistAdded', { name })));
      void load(true);
    } catch (err) {
      setError(opErrorLine(err));
    }
  };

  const latestAddToWhitelist = useRef(addToWhitelist);
  latestAddToWhitelist.current = addToWhitelist;
  const whitelist = useCallback((row: ProcessListEntry) => void latestAddToWhitelist.current(row), []);

  const refresh = () => {
    setError(null);
    void load(true);
  };

  const sortHead = (key: ProcessSortKey, label: string, numeric: boolean) => {
    const current = sort.key === key;
    const Arrow = sort.direction === 'asc' ? ArrowUp : ArrowDown;
    return (
      <span
        class={`proc-head-cell${numeric ? ' proc-num' : ''}`}
        role="columnheader"
        aria-sort={current ? (sort.direction === 'asc' ? 'ascending' : 'descending') : 'none'}
      >
        <button type="button" class={`proc-sort${current ? ' active' : ''}`} data-sort={key} onClick={() => setSort(nextSort(sort, key))}>
          <span>{label}</span>
          {current ? <Arrow size={12} aria-hidden="true" /> : null}
        </button>
      </span>
    );
  };

  const emptyText = list === null ? null : query !== '' ? t('process.noMatch', { query: search.trim() }) : t('process.noProcesses');

  // Hidden, the page keeps its state and its work but draws nothing.
  if (!active) return null;

  return (
    <div class={`page page-process${canTerminate ? ' can-terminate' : ''}`} data-page="process">
      <div class="proc-toolbar">
        <SearchBox class="proc-search" value={search} placeholder={t('process.searchPlaceholder')} onInput={setSearch} />
        <button
          type="button"
          class={`btn proc-ports-only${portsOnly ? ' active' : ''}`}
          aria-pressed={portsOnly}
          title={t('process.portsOnlyTitle')}
          onClick={() => setPortsOnly(!portsOnly)}
        >
          {portsOnly ? t('process.portsOnlyOn') : t('process.portsOnlyOff')}
        </button>
        <div class="segmented" role="group">
          {VIEWS.map(({ view: id, label, title }) => (
            <button
              key={id}
              type="button"
              class={view === id ? 'active' : ''}
              aria-pressed={view === id}
              data-view={id}
              title={t(title)}
              onClick={() => setView(id)}
            >
              {t(label)}
            </button>
          ))}
        </div>
        <button
          type="button"
          class="btn btn-icon proc-refresh"
          title={t('common.rescan')}
          aria-label={t('common.rescan')}
          disabled={loading}
          onClick={refresh}
        >
          <RefreshCw size={14} aria-hidden="true" />
        </button>
      </div>

      <div class="proc-summary">
        <Totals
          items={[
            { name: 'rows', label: t('process.totalRows'), value: filtered.length },
            { name: 'memory', label: t('process.totalMemory'), value: formatMemoryTotal(sumFinite(filtered.map((row) => row.memory_mb))) },
            { name: 'cpu', label: t('process.totalCpu'), value: sumFinite(filtered.map((row) => row.cpu_percent)).toFixed(1) },
            { name: 'selected', label: t('process.selectedRows'), value: selected.size },
          ]}
        />
        {canTerminate ? (
          <div class="proc-actions">
            <span class="proc-hint">{t('process.protectedHint')}</span>
            <button
              type="button"
              class="btn btn-danger proc-terminate"
              disabled={selected.size === 0 || executing}
              onClick={terminate}
            >
              {t('process.terminateSelected', { count: selected.size })}
            </button>
          </div>
        ) : (
          <p class="proc-mas-notice">{t('process.masTerminateUnsupported')}</p>
        )}
      </div>

      <MessageLines success={success} error={error} />

      {failed.length > 0 ? (
        <div class="card proc-failed">
          <h3>{t('process.failedTitle')}</h3>
          <ul>
            {failed.map((detail) => (
              <li key={detail.pid}>
                <span class="proc-failed-name">{detail.name}</span>
                <span class="proc-failed-pid">{detail.pid}</span>
                <span class="proc-failed-error">{errorText(toCommandError(detail.message), tText)}</span>
              </li>
            ))}
          </ul>
        </div>
      ) : null}

      <div
        class="proc-table"
        role="table"
        onMouseEnter={() => setPointerOver(true)}
        onMouseLeave={() => setPointerOver(false)}
      >
        <div class="proc-head" role="row">
          {canTerminate ? <span class="proc-head-cell" role="columnheader" /> : null}
          {sortHead('name', t('process.columnName'), false)}
          {sortHead('cpu', t('process.totalCpu'), true)}
          {sortHead('memory', t('process.totalMemory'), true)}
          {sortHead('uptime', t('process.columnUptime'), true)}
          {sortHead('pid', t('process.columnPid'), true)}
          {canTerminate ? (
            <span class="proc-head-cell proc-num" role="columnheader">
              {t('process.columnAction')}
            </span>
          ) : null}
        </div>
        <WindowedList
          class="proc-rows"
          role="rowgroup"
          items={lines}
          itemKey={lineKey}
          estimate={ROW_ESTIMATE_PX}
          renderItem={(entry) => (
            <ProcessLine
              key={entry.row.pid}
              entry={entry}
              tree={view === 'tree'}
              collapsed={collapsed.has(entry.row.pid)}
              selected={selected.has(keyOfPid.get(entry.row.pid) ?? '')}
              portsOnly={portsOnly}
              canTerminate={canTerminate}
              onToggle={toggleCollapsed}
              onSelect={toggleSelected}
              onWhitelist={whitelist}
            />
          )}
        />
        {lines.length === 0 && emptyText !== null ? <p class="list-empty">{emptyText}</p> : null}
      </div>

      {protectedAsk ? (
        <ProtectedDialog
          title={t('process.confirmProtectedTitle')}
          message={t('process.confirmProtectedMessage')}
          rows={protectedAsk.guarded.map((row) => ({ ...row, name: shownName(row, t) }))}
          confirmLabel={t('process.forceTerminate')}
          cancelLabel={t('common.cancel')}
          onConfirm={() => void prepare(protectedAsk.chosen, 'force')}
          onCancel={() => setProtectedAsk(null)}
        />
      ) : null}
      {prepared ? (
        <ConfirmDialog
          reply={prepared}
          busy={executing}
          onConfirm={() => void execute()}
          onCancel={() => setPrepared(null)}
        />
      ) : null}
    </div>
  );
}

interface ProcessLineProps {
  entry: TreeLine;
  tree: boolean;
  collapsed: boolean;
  selected: boolean;
  portsOnly: boolean;
  canTerminate: boolean;
  onToggle: (pid: number) => void;
  onSelect: (pid: number) => void;
  onWhitelist: (row: ProcessListEntry) => void;
}

const ProcessLine = pureRow(function ProcessLine({
  entry,
  tree,
  collapsed,
  selected,
  portsOnly,
  canTerminate,
  onToggle,
  onSelect,
  onWhitelist,
}: ProcessLineProps) {
  const i18n = useI18n();
  const { t } = i18n;
  const { row, depth, isParent } = entry;
  const name = shownName(row, t);
  const allPorts = row.ports.join(', ');
  const detail = row.protected ? protectionText(row, i18n) : row.exe;
  const classes = ['proc-row'];
  if (selected) classes.push('selected');
  if (row.protected) classes.push('protected');

  return (
    <div class={classes.join(' ')} role="row" data-pid={row.pid}>
      {canTerminate ? (
        <span class="proc-cell proc-check" role="cell">
          <input
            type="checkbox"
            checked={selected}
            disabled={row.whitelisted}
            aria-label={name}
            title={
              row.whitelisted ? t('process.whitelistLocked') : row.protected ? t('process.protectedCheckboxTitle') : undefined
            }
            onChange={() => onSelect(row.pid)}
          />
        </span>
      ) : null}
      <span class="proc-cell proc-name-cell" role="cell" style={{ paddingLeft: `${depth * 16}px` }}>
        {tree ? (
          isParent ? (
            <RowToggle open={!collapsed} onToggle={() => onToggle(row.pid)} />
          ) : (
            <span class="row-toggle-space" />
          )
        ) : null}
        <span class="proc-name-block">
          <span class="proc-name-line">
            {row.protected ? (
              <span class="proc-protected-mark" title={protectionText(row, i18n)}>
                <ShieldAlert size={13} aria-hidden="true" />
              </span>
            ) : null}
            {row.icon_base64 ? <img class="proc-icon" src={`data:image/png;base64,${row.icon_base64}`} alt="" /> : null}
            <span class="row-name proc-name" title={row.full_name}>
              {name}
            </span>
            {row.ports.length > 0 ? (
              <span class="ports-pill" title={t('process.listeningPorts', { ports: allPorts })}>
                {portsOnly ? allPorts : formatPortsShort(row.ports, 2)}
              </span>
            ) : null}
            {STATUS_CHIPS.has(row.status_key) ? <span class="chip chip-danger">{t(row.status_key)}</span> : null}
          </span>
          {row.full_name !== row.name ? <span class="proc-fullname">{row.full_name}</span> : null}
          {detail ? (
            <span class="proc-detail" title={detail}>
              {detail}
            </span>
          ) : null}
        </span>
      </span>
      <span class={`proc-cell proc-num cpu-${cpuLevel(row.cpu_percent)}`} role="cell">
        {formatCpu(row.cpu_percent)}
      </span>
      <span class="proc-cell proc-num" role="cell">
        {formatRowMemory(row.memory_mb)}
      </span>
      <span class="proc-cell proc-num" role="cell">
        {formatUptime(row.uptime_secs)}
      </span>
      <span class="proc-cell proc-num" role="cell">
        {row.pid}
      </span>
      {canTerminate ? (
        <span class="proc-cell proc-num" role="cell">
          <button
            type="button"
            class="btn-icon proc-whitelist"
            title={t('scan.whitelistTooltip')}
            aria-label={t('scan.whitelistTooltip')}
            onClick={() => onWhitelist(row)}
          >
            <ShieldPlus size={14} aria-hidden="true" />
          </button>
        </span>
      ) : null}
    </div>
  );
});
