import { CornerDownRight } from 'lucide-preact';
import { useMemo, useRef, useState } from 'preact/hooks';
import {
  appGracefulQuitOperation,
  appTerminateOperation,
  executeOperation,
  listApplications,
  prepareOperation,
  type PrepareOperationRequest,
} from '../../commands';
import { AppIcon } from '../../components/AppIcon';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { line, loadErrorLine, MessageLines, opErrorLine, type Line } from '../../components/MessageLines';
import { Modal } from '../../components/Modal';
import { RowToggle } from '../../components/RowToggle';
import { SearchBox } from '../../components/SearchBox';
import { Switch } from '../../components/Switch';
import { Totals } from '../../components/Totals';
import { cpuLevel, formatBytes, formatCpu, formatMemoryTotal, formatPortsShort, formatRowMemory, formatUptime, sumFinite } from '../../format';
import { useI18n, type I18n } from '../../i18n';
import { actingSelection, LIST_PHASE_MS, useRefreshingLoad } from '../../refresh';
import { searchQuery } from '../../search';
import type { PrepareReply, RunningApp, RunningAppChild, SnapshotEnvelope } from '../../types';
import type { PageProps } from '../types';
import { appSubtitle, filterApps, forceQuitLines, mayActOn, quitLines, type ResultLines } from './appList';
import './applications.css';

const MB = 1024 * 1024;

/** The same application in two lists: the bundle stays, its selection key does not. */
const sameApp = (a: RunningApp, b: RunningApp) => a.bundle_path === b.bundle_path;
const forceRequest = (snapshotId: string, keys: string[]) => appTerminateOperation(snapshotId, keys, 'force');
const NO_APPS: RunningApp[] = [];

interface Plan {
  reply: PrepareReply;
  app: RunningApp;
}

export function ApplicationsPage({ active }: PageProps) {
  const i18n = useI18n();
  const { t } = i18n;

  // Null until the first list arrives: an empty list is only worth saying once there is one.
  const [list, setList] = useState<SnapshotEnvelope<RunningApp[]> | null>(null);
  const [search, setSearch] = useState('');
  const [hideSystem, setHideSystem] = useState(true);
  // By bundle path: the selection keys change with every load, the bundle does not.
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [acting, setActing] = useState<string | null>(null);
  const [success, setSuccess] = useState<Line | null>(null);
  const [error, setError] = useState<Line | null>(null);
  const [plan, setPlan] = useState<Plan | null>(null);
  const [forceAsk, setForceAsk] = useState<RunningApp | null>(null);

  // Only an action stops the refresh; looking at the rows does not.
  const busy = forceAsk !== null || plan !== null || acting !== null;
  const heldBack = useRef<SnapshotEnvelope<RunningApp[]> | null>(null);
  const { load } = useRefreshingLoad({
    fetch: listApplications,
    busy,
    active,
    // Asked for a moment after the process list, on the same beat: the core then answers both
    // from the one reading of the process table under way.
    phaseMs: LIST_PHASE_MS,
    onKept: (reply) => {
      heldBack.current = null;
      setList(reply);
    },
    onHeldBack: (reply) => {
      heldBack.current = reply;
    },
    onFailed: (err) => setError(loadErrorLine(err)),
  });

  const apps = list?.value ?? NO_APPS;
  const snapshotId = list?.snapshot_id ?? '';
  const query = searchQuery(search);
  const shown = useMemo(() => filterApps(apps, query, hideSystem), [apps, query, hideSystem]);

  const toggleExpanded = (path: string) => {
    const next = new Set(expanded);
    if (!next.delete(path)) next.add(path);
    setExpanded(next);
  };

  const showResult = (lines: (i: I18n) => ResultLines) => {
    setSuccess(line((i) => lines(i).success));
    setError(lines(i18n).error !== '' ? line((i) => lines(i).error) : null);
  };

  /** The busy mark and the plan go together: whatever ends the one ends the other. */
  const settle = () => {
    setForceAsk(null);
    setPlan(null);
    setActing(null);
  };

  const prepare = async (app: RunningApp, request: (snapshotId: string, keys: string[]) => PrepareOperationRequest) => {
    const target = actingSelection([app], snapshotId, heldBack.current, sameApp, (shown) => shown.selection_key);
    setForceAsk(null);
    setActing(app.selection_key);
    setSuccess(null);
    setError(null);
    try {
      setPlan({ reply: await prepareOperation(request(target.snapshotId, target.keys)), app });
    } catch (err) {
      settle();
      setError(opErrorLine(err));
      void load(true);
    }
  };

  const quit = (app: RunningApp) => {
    if (app.is_system || !mayActOn(app)) return;
    void prepare(app, appGracefulQuitOperation);
  };

  const forceQuit = (app: RunningApp) => {
    if (app.is_system || !mayActOn(app)) return;
    if (app.protected_process_count > 0) setForceAsk(app);
    else void prepare(app, forceRequest);
  };

  const execute = async () => {
    const current = plan;
    if (!current) return;
    const { name } = current.app;
    setPlan(null);
    setSuccess(null);
    setError(null);
    try {
      const result = await executeOperation(current.reply.operation_id);
      if (result.kind === 'app_graceful_quit') showResult((i) => quitLines(result.value, name, i));
      else if (result.kind === 'app_terminate') showResult((i) => forceQuitLines(result.value, name, i));
    } catch (err) {
      setError(opErrorLine(err));
    } finally {
      settle();
      void load(true);
    }
  };

  // "No match" speaks of a search; with none, hidden system apps leave nothing running to show.
  const emptyText = list === null ? null : query !== '' ? t('app.noMatch') : t('app.noRunning');

  // Hidden, the page keeps its state and its work but draws nothing.
  if (!active) return null;

  return (
    <div class="page page-applications" data-page="applications">
      <div class="app-toolbar">
        <SearchBox class="app-search" value={search} placeholder={t('app.searchPlaceholder')} onInput={setSearch} />
        <label class="app-hide-system">
          <Switch checked={hideSystem} onChange={setHideSystem} />
          <span>{t('app.hideSystem')}</span>
        </label>
      </div>

      <Totals
        class="app-totals"
        items={[
          { name: 'apps', label: t('app.appCount'), value: shown.length },
          { name: 'memory', label: t('process.totalMemory'), value: formatMemoryTotal(sumFinite(shown.map((app) => app.memory_mb))) },
          { name: 'cpu', label: t('process.totalCpu'), value: sumFinite(shown.map((app) => app.cpu_percent)).toFixed(1) },
        ]}
      />

      <MessageLines success={success} error={error} />

      <div class="app-list">
        {shown.map((app) => (
          <AppRow
            key={app.bundle_path}
            app={app}
            expanded={expanded.has(app.bundle_path)}
            acting={acting === app.selection_key}
            onToggle={toggleExpanded}
            onQuit={quit}
            onForceQuit={forceQuit}
          />
        ))}
        {shown.length === 0 && emptyText !== null ? <p class="list-empty">{emptyText}</p> : null}
      </div>

      {forceAsk ? (
        <Modal onCancel={settle} label={t('app.confirmForceTitle', { name: forceAsk.name })} class="force-dialog">
          <h2 class="modal-title">{t('app.confirmForceTitle', { name: forceAsk.name })}</h2>
          <p class="force-message">{t('app.confirmForceMessage')}</p>
          <p class="force-counts">
            {t('app.confirmForceCounts', {
              protected: forceAsk.protected_process_count,
              whitelisted: forceAsk.whitelisted_process_count,
            })}
          </p>
          <div class="modal-actions">
            <button type="button" class="btn" onClick={settle}>
              {t('common.cancel')}
            </button>
            <button
              type="button"
              class="btn btn-danger"
              onClick={() => void prepare(forceAsk, forceRequest)}
            >
              {t('app.confirmForce')}
            </button>
          </div>
        </Modal>
      ) : null}
      {plan ? (
        <ConfirmDialog
          reply={plan.reply}
          onConfirm={() => void execute()}
          onCancel={settle}
        />
      ) : null}
    </div>
  );
}

interface AppRowProps {
  app: RunningApp;
  expanded: boolean;
  acting: boolean;
  onToggle: (path: string) => void;
  onQuit: (app: RunningApp) => void;
  onForceQuit: (app: RunningApp) => void;
}

function AppRow({ app, expanded, acting, onToggle, onQuit, onForceQuit }: AppRowProps) {
  const { t } = useI18n();
  const allowed = mayActOn(app);
  return (
    <div class={`app-row${expanded ? ' expanded' : ''}`} data-bundle-path={app.bundle_path}>
      <div class="app-main">
        <RowToggle open={expanded} onToggle={() => onToggle(app.bundle_path)} />
        <AppIcon iconBase64={app.icon_base64} />
        <div class="app-info">
          <div class="app-title">
            <span class="row-name app-name" title={app.name}>
              {app.name}
            </span>
            {app.is_system ? <span class="chip">{t('app.systemBadge')}</span> : null}
            {app.whitelisted_process_count > 0 ? <span class="chip chip-accent">{t('app.whitelistBadge')}</span> : null}
            {app.protected_process_count > 0 ? <span class="chip chip-warning">{t('app.cautionBadge')}</span> : null}
            {app.ports.length > 0 ? (
              <span class="ports-pill" title={t('app.listening', { ports: app.ports.join(', ') })}>
                {formatPortsShort(app.ports, 3)}
              </span>
            ) : null}
          </div>
          <div class="app-facts">
            <span class="app-subtitle" title={app.bundle_path}>
              {appSubtitle(app)}
            </span>
            <span class="app-fact">{formatBytes((app.memory_mb ?? 0) * MB)}</span>
            <span class={`app-fact cpu-${cpuLevel(app.cpu_percent)}`}>
              {t('process.totalCpu')} {formatCpu(app.cpu_percent)}
            </span>
            <span class="app-fact">
              {t('app.childProcesses')} {app.all_pids.length}
            </span>
            <span class="app-fact">{formatUptime(app.uptime_secs)}</span>
          </div>
        </div>
        <div class="app-buttons">
          <button
            type="button"
            class="btn app-quit"
            disabled={!allowed || acting}
            title={allowed ? t('app.quitTitle') : t('app.whitelistLocked')}
            onClick={() => onQuit(app)}
          >
            {t('app.quit')}
          </button>
          <button
            type="button"
            class="btn btn-danger app-force-quit"
            disabled={!allowed || acting}
            title={t('app.forceQuitTitle')}
            onClick={() => onForceQuit(app)}
          >
            {t('app.forceQuit')}
          </button>
        </div>
      </div>
      {expanded && app.children.length > 0 ? <ChildTable children={app.children} /> : null}
    </div>
  );
}

function ChildTable({ children }: { children: RunningAppChild[] }) {
  const { t } = useI18n();
  return (
    <div class="app-children" role="table">
      <div class="app-child-head" role="row">
        <span role="columnheader">{t('process.columnName')}</span>
        <span role="columnheader" class="app-num">
          {t('process.totalCpu')}
        </span>
        <span role="columnheader" class="app-num">
          {t('process.totalMemory')}
        </span>
        <span role="columnheader" class="app-num">
          {t('process.columnPid')}
        </span>
        <span role="columnheader" />
      </div>
      {children.map((child) => (
        <ChildRow key={child.pid} child={child} />
      ))}
    </div>
  );
}

function ChildRow({ child }: { child: RunningAppChild }) {
  const { t, tText } = useI18n();
  const badge = child.whitelisted ? (
    <span class="chip chip-accent">{t('app.whitelistBadge')}</span>
  ) : child.protected ? (
    <span class="chip chip-warning">{t('app.cautionBadge')}</span>
  ) : null;
  return (
    <div class="app-child-row" role="row" data-pid={child.pid}>
      <span class="app-child-name" role="cell" style={{ paddingLeft: `${child.depth * 14 + 4}px` }}>
        <span class="app-child-line">
          {child.depth > 0 ? <CornerDownRight size={12} class="app-child-mark" aria-hidden="true" /> : null}
          <span class="app-child-title" title={child.exe || child.name}>
            {child.name}
          </span>
          {child.is_main ? <span class="chip">{t('app.mainBadge')}</span> : null}
          {badge}
          {child.ports.length > 0 ? <span class="ports-pill">{child.ports.join(',')}</span> : null}
        </span>
        {child.protected_reason_key ? (
          <span class="app-child-reason">{tText(child.protected_reason_key, child.protected_reason_params)}</span>
        ) : null}
      </span>
      <span role="cell" class={`app-num cpu-${cpuLevel(child.cpu_percent)}`}>
        {formatCpu(child.cpu_percent)}
      </span>
      <span role="cell" class="app-num">
        {formatRowMemory(child.memory_mb)}
      </span>
      <span role="cell" class="app-num">
        {child.pid}
      </span>
      <span role="cell" class="app-child-badge">
        {badge}
      </span>
    </div>
  );
}
