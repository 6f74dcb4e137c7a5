import { ChevronDown, ChevronRight, CircleCheck, Search } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  checkAppRunning,
  executeOperation,
  onResidueScanProgress,
  prepareOperation,
  scanAppResiduesBatch,
  scanInstalledApps,
  uninstallOperation,
} from '../../commands';
import { AppIcon } from '../../components/AppIcon';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { loadErrorLine, opErrorLine, type Line } from '../../components/MessageLines';
import { Modal } from '../../components/Modal';
import { ScanProgress } from '../../components/ScanProgress';
import { Switch } from '../../components/Switch';
import { WindowedList } from '../../components/WindowedList';
import { errorText, loadErrorText, toCommandError, type CommandError } from '../../errors';
import { hasFeature, useFlavor } from '../../flavor';
import { formatBytes } from '../../format';
import { useI18n } from '../../i18n';
import { useSubscriptionScope } from '../../subscription';
import type { InstalledApp, PrepareReply, ResidueBatchEntry, UninstallResult } from '../../types';
import type { PageProps } from '../types';
import {
  carrySelection,
  DEV_TOOL_GROUP,
  doneSummary,
  estimatedFree,
  firstRunningApp,
  groupKey,
  groupOpen,
  initialItemSelection,
  offersDeselectAll,
  OPEN_GROUP_LIMIT,
  residueGroups,
  RUNNING_COUNTDOWN_S,
  selectedApps,
  selectedResidueKeys,
  selectEveryItem,
  uninstallTotal,
  visibleApps,
} from './uninstaller';
import './uninstaller.css';

type View = 'list' | 'residue' | 'running' | 'uninstalling' | 'done';

interface AppSnapshot {
  id: string;
  expiresAt: number;
}

interface ResidueProgress {
  stage: string | null;
  done: number;
  found: number;
}

const NO_PROGRESS: ResidueProgress = { stage: null, done: 0, found: 0 };
const PLACEHOLDER_ROWS = 5;
/** An application row's height before it has been drawn, in pixels. */
const APP_ROW_ESTIMATE_PX = 52;
const appKey = (app: InstalledApp) => app.selection_key;

export function UninstallerPage({ active }: PageProps) {
  const i18n = useI18n();
  const { t, tText } = i18n;
  const canUninstall = hasFeature(useFlavor(), 'appUninstall');
  const scope = useSubscriptionScope();

  const [apps, setApps] = useState<InstalledApp[]>([]);
  const [snapshot, setSnapshot] = useState<AppSnapshot | null>(null);
  const [loading, setLoading] = useState(false);
  const [search, setSearch] = useState('');
  const [hideSystem, setHideSystem] = useState(true);
  const [selected, setSelected] = useState<Set<string>>(() => new Set());
  const [view, setView] = useState<View>('list');
  const [residues, setResidues] = useState<ResidueBatchEntry[]>([]);
  const [residueSnapshotId, setResidueSnapshotId] = useState<string | null>(null);
  const [scanning, setScanning] = useState(false);
  const [progress, setProgress] = useState<ResidueProgress>(NO_PROGRESS);
  const [itemSelection, setItemSelection] = useState<Record<string, boolean>>({});
  const [opened, setOpened] = useState<Set<string>>(() => new Set());
  const [runningApp, setRunningApp] = useState<InstalledApp | null>(null);
  const [countdown, setCountdown] = useState(RUNNING_COUNTDOWN_S);
  const [busy, setBusy] = useState(false);
  const [plan, setPlan] = useState<PrepareReply | null>(null);
  const [results, setResults] = useState<UninstallResult[] | null>(null);
  const [error, setError] = useState<Line | null>(null);
  // Apart from the error line, so a later load that works takes only its own failure away.
  const [loadError, setLoadError] = useState<CommandError | null>(null);

  // What async work reads when it ends: the newest state, and whether the page still lives.
  const live = useRef({ alive: true, apps, snapshot, view, scanning, busy, loads: 0, newestLoad: 0, newestScan: 0 });
  Object.assign(live.current, { apps, snapshot, view, scanning, busy });

  /**
   * Loads the list. `carry` keeps the user's choice across the new keys (a reload after a
   * failure or an expired snapshot); otherwise the selection starts empty.
   */
  const load = async (carry: boolean) => {
    const s = live.current;
    const seq = ++s.newestLoad;
    s.loads += 1;
    setLoading(true);
    try {
      const reply = await scanInstalledApps();
      if (!s.alive || seq !== s.newestLoad) return;
      const before = s.apps;
      setApps(reply.value);
      setSnapshot({ id: reply.snapshot_id, expiresAt: reply.expires_at_ms });
      setSelected((prev) => (carry ? carrySelection(before, prev, reply.value) : new Set()));
      setLoadError(null);
    } catch (err) {
      if (!s.alive || seq !== s.newestLoad) return;
      setLoadError(toCommandError(err));
    } finally {
      s.loads -= 1;
      if (s.alive && s.loads === 0) setLoading(false);
    }
  };

  useEffect(() => {
    const s = live.current;
    s.alive = true;
    void load(false);
    return () => {
      s.alive = false;
    };
  }, []);

  // Snapshots live ten minutes while every page loads when the window opens: a page shown later
  // with a dead (or missing) list loads it again, unless an action is under way.
  useEffect(() => {
    const s = live.current;
    if (!active || s.loads > 0 || s.scanning || s.busy || s.view === 'uninstalling') return;
    if (s.snapshot === null || Date.now() >= s.snapshot.expiresAt) void load(true);
  }, [active]);

  // One step a second down to 0; any change of view (cancel, prepare, leaving) or the page's end
  // stops it.
  useEffect(() => {
    if (view !== 'running' || countdown <= 0) return;
    const timer = setTimeout(() => setCountdown((n) => Math.max(0, n - 1)), 1000);
    return () => clearTimeout(timer);
  }, [view, countdown]);

  const toggleApp = (app: InstalledApp) => {
    if (!canUninstall || app.is_system) return;
    setSelected((prev) => {
      const next = new Set(prev);
      if (next.has(app.selection_key)) next.delete(app.selection_key);
      else next.add(app.selection_key);
      return next;
    });
  };

  const chosen = selectedApps(apps, selected);

  const scanLeftovers = async () => {
    if (!snapshot || chosen.length === 0) return;
    const s = live.current;
    const seq = ++s.newestScan;
    const keys = chosen.map((app) => app.selection_key);
    setView('residue');
    setScanning(true);
    setResidues([]);
    setResidueSnapshotId(null);
    setItemSelection({});
    setError(null);
    setProgress(NO_PROGRESS);
    try {
      const reply = await scope.during(
        onResidueScanProgress((p) => {
          if (seq !== s.newestScan) return;
          setProgress((prev) => ({ stage: p.stage, done: prev.done + 1, found: prev.found + (p.found_bytes || 0) }));
        }),
        '残留扫描进度',
        () => scanAppResiduesBatch(snapshot.id, keys),
      );
      if (!s.alive || seq !== s.newestScan) return;
      setResidues(reply.value);
      setResidueSnapshotId(reply.snapshot_id);
      setItemSelection(initialItemSelection(reply.value));
    } catch (err) {
      if (!s.alive || seq !== s.newestScan) return;
      setError(loadErrorLine(toCommandError(err)));
      setView('list');
      void load(true);
    } finally {
      if (s.alive && seq === s.newestScan) setScanning(false);
    }
  };

  const prepare = async (quitRunning: boolean) => {
    if (!snapshot || residueSnapshotId === null) return;
    const s = live.current;
    setView('residue');
    setBusy(true);
    try {
      const reply = await prepareOperation(
        uninstallOperation(
          snapshot.id,
          residueSnapshotId,
          chosen.map((app) => app.selection_key),
          selectedResidueKeys(residues, itemSelection),
          quitRunning,
        ),
      );
      if (!s.alive) return;
      setPlan(reply);
    } catch (err) {
      if (!s.alive) return;
      setError(opErrorLine(err));
      void load(true);
    } finally {
      if (s.alive) setBusy(false);
    }
  };

  const uninstall = async () => {
    const s = live.current;
    setError(null);
    setBusy(true);
    const running = await firstRunningApp(chosen, checkAppRunning, () => s.alive && s.view === 'residue');
    if (!s.alive) return;
    setBusy(false);
    if (s.view !== 'residue') return;
    if (running) {
      setRunningApp(running);
      setCountdown(RUNNING_COUNTDOWN_S);
      setView('running');
      return;
    }
    await prepare(false);
  };

  const execute = async () => {
    if (!plan) return;
    const s = live.current;
    const operationId = plan.operation_id;
    setPlan(null);
    setView('uninstalling');
    try {
      const reply = await executeOperation(operationId);
      if (!s.alive) return;
      setResults(reply.kind === 'uninstall' ? reply.value : []);
      setView('done');
    } catch (err) {
      if (!s.alive) return;
      setError(opErrorLine(err));
      setView('residue');
      void load(true);
    }
  };

  const startOver = () => {
    setView('list');
    setSelected(new Set());
    setResidues([]);
    setResidueSnapshotId(null);
    setItemSelection({});
    setResults(null);
    setPlan(null);
    setRunningApp(null);
    setError(null);
    void load(false);
  };

  const errorLine = error ? (
    <p class="message-line" role="alert">
      {error.render(i18n)}
    </p>
  ) : null;

  // Hidden, the page keeps its state and its work but draws nothing.
  if (!active) return null;

  if (view === 'uninstalling') {
    return (
      <div class="page page-uninstaller" data-page="uninstaller">
        <div class="card uninstall-status" role="status">
          <span class="uninstall-spinner" aria-hidden="true" />
          {t('uninstaller.uninstalling')}
        </div>
      </div>
    );
  }

  if (view === 'done') {
    const summary = doneSummary(results ?? []);
    return (
      <div class="page page-uninstaller" data-page="uninstaller">
        <div class="card uninstall-done">
          <div class="uninstall-done-head">
            <CircleCheck size={28} aria-hidden="true" />
            <h2>{t('uninstaller.complete')}</h2>
          </div>
          <div class="uninstall-done-amount">{formatBytes(summary.trashedBytes)}</div>
          <p class="uninstall-muted">{t('result.trashedPending')}</p>
          <p class="uninstall-moved">{t('uninstaller.cleanedFiles', { count: summary.moved })}</p>
          {summary.failed > 0 ? (
            <p class="uninstall-failed-count">{t('uninstaller.failedFiles', { count: summary.failed })}</p>
          ) : null}
          {summary.quitFailures.map((q, i) => (
            <p key={i} class="uninstall-quit-failed">
              <strong>{q.app}</strong>{' '}
              {t('uninstaller.quitFailedButRemoved', { app: q.app, error: errorText(toCommandError(q.error), tText) })}
            </p>
          ))}
          {errorLine}
          {summary.failed > 0 ? (
            <ul class="uninstall-failed-paths">
              {summary.failedPaths.map((f, i) => (
                <li key={i}>
                  <span class="uninstall-path">{f.path}</span>
                  {f.error ? <span class="uninstall-muted">{errorText(toCommandError(f.error), tText)}</span> : null}
                </li>
              ))}
            </ul>
          ) : null}
          <div>
            <button type="button" class="btn" data-action="back" onClick={startOver}>
              {t('common.back')}
            </button>
          </div>
        </div>
      </div>
    );
  }

  if (view === 'residue' || view === 'running') {
    const deselect = offersDeselectAll(residues, itemSelection);
    const total = uninstallTotal(apps, selected, residues, itemSelection);
    return (
      <div class="page page-uninstaller" data-page="uninstaller">
        <div class="uninstaller-toolbar">
          <button type="button" class="btn" data-action="back" onClick={() => setView('list')}>
            {t('common.back')}
          </button>
          <span class="uninstaller-count">{t('uninstaller.selectedCount', { count: chosen.length })}</span>
          <button
            type="button"
            class="btn"
            data-action="select-all"
            disabled={scanning || residues.length === 0}
            onClick={() => setItemSelection(selectEveryItem(residues, !deselect))}
          >
            {deselect ? t('uninstaller.deselectAll') : t('uninstaller.selectAll')}
          </button>
        </div>
        {scanning ? (
          <div class="card residue-progress">
            <ScanProgress stage={progress.stage} done={progress.done} total={chosen.length} foundBytes={progress.found} />
          </div>
        ) : (
          residues.map((entry) => {
            const { residue } = entry;
            const groups = residueGroups(residue.items);
            return (
              <section key={entry.app_key} class="card residue-app" data-app-key={entry.app_key}>
                <header class="residue-app-head">
                  <span class="residue-app-name">{residue.app_name}</span>
                  <span class="residue-size">{formatBytes(residue.total_bytes)}</span>
                </header>
                {!residue.scan_complete ? <p class="residue-incomplete">{t('uninstaller.residueIncomplete')}</p> : null}
                {groups.map((group) => {
                  const open = groupOpen(groups.length, opened, residue.bundle_id, group.id);
                  const label = group.id === DEV_TOOL_GROUP ? t('uninstaller.devToolData') : group.id;
                  const counts = t('cache.groupCount', { count: group.items.length, size: formatBytes(group.bytes) });
                  const key = groupKey(residue.bundle_id, group.id);
                  return (
                    <div key={group.id} class="residue-group" data-open={open ? '' : undefined}>
                      {groups.length > OPEN_GROUP_LIMIT ? (
                        <button
                          type="button"
                          class="residue-group-head residue-group-toggle"
                          aria-expanded={open}
                          onClick={() =>
                            setOpened((prev) => {
                              const next = new Set(prev);
                              if (next.has(key)) next.delete(key);
                              else next.add(key);
                              return next;
                            })
                          }
                        >
                          {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
                          <span class="residue-group-name">{label}</span>
                          <span class="residue-group-count">{counts}</span>
                        </button>
                      ) : (
                        <div class="residue-group-head">
                          <span class="residue-group-name">{label}</span>
                          <span class="residue-group-count">{counts}</span>
                        </div>
                      )}
                      {open ? (
                        <ul class="residue-items">
                          {group.items.map((item) => (
                            <li key={item.selection_key} class="residue-item">
                              <label>
                                <input
                                  type="checkbox"
                                  checked={itemSelection[item.selection_key] === true}
                                  onChange={(event) => {
                                    const on = event.currentTarget.checked;
                                    setItemSelection((prev) => ({ ...prev, [item.selection_key]: on }));
                                  }}
                                />
                                <span class="residue-path">{item.path}</span>
                              </label>
                              <span class="residue-size">{formatBytes(item.size_bytes)}</span>
                            </li>
                          ))}
                        </ul>
                      ) : null}
                    </div>
                  );
                })}
              </section>
            );
          })
        )}
        {errorLine}
        <div class="uninstaller-foot">
          <span class="uninstaller-total">
            {t('uninstaller.totalSize')} <strong>{formatBytes(total)}</strong>
          </span>
          <button
            type="button"
            class="btn btn-danger"
            data-action="uninstall"
            disabled={scanning || busy || residueSnapshotId === null || chosen.length === 0}
            onClick={() => void uninstall()}
          >
            {t('uninstaller.uninstallSelected')}
          </button>
        </div>
        {view === 'running' && runningApp ? (
          <Modal label={t('uninstaller.appRunning')} class="running-dialog" onCancel={() => setView('residue')}>
            <h2 class="modal-title">{t('uninstaller.appRunning')}</h2>
            <p class="running-message">
              {runningApp.name} {t('uninstaller.appRunning').toLowerCase()}
            </p>
            <div class="modal-actions">
              <button type="button" class="btn" onClick={() => setView('residue')}>
                {t('uninstaller.cancel')}
              </button>
              <button type="button" class="btn btn-danger running-action" onClick={() => void prepare(true)}>
                <span class="running-action-label">
                  {countdown > 0 ? t('uninstaller.quitAndUninstall') : t('uninstaller.forceQuitAndUninstall')}
                </span>
                {countdown > 0 ? <span class="running-countdown">{countdown}s</span> : null}
              </button>
            </div>
          </Modal>
        ) : null}
        {plan ? (
          <ConfirmDialog
            reply={plan}
            cancelLabel={t('uninstaller.cancel')}
            onConfirm={() => void execute()}
            onCancel={() => setPlan(null)}
          />
        ) : null}
      </div>
    );
  }

  const shown = visibleApps(apps, hideSystem, search);
  const appRow = (app: InstalledApp) => {
    const selectable = canUninstall && !app.is_system;
    const isSelected = selected.has(app.selection_key);
    return (
      <li
        key={app.selection_key}
        class={`app-row${selectable ? ' selectable' : ''}${isSelected ? ' selected' : ''}`}
        data-bundle-path={app.bundle_path}
        onClick={() => toggleApp(app)}
      >
        {selectable ? (
          <input
            type="checkbox"
            checked={isSelected}
            aria-label={app.name}
            onClick={(event) => event.stopPropagation()}
            onChange={() => toggleApp(app)}
          />
        ) : (
          <span class="app-row-nobox" />
        )}
        <AppIcon iconBase64={app.icon_base64} />
        <span class="app-text">
          <span class="app-name-line">
            <span class="app-name">{app.name}</span>
            {app.is_running ? (
              <span class="app-running" title={t('uninstaller.appRunning')} aria-label={t('uninstaller.appRunning')} />
            ) : null}
            {app.is_system ? <span class="app-system">{t('uninstaller.systemApp')}</span> : null}
          </span>
          <span class="app-id">{app.bundle_id || app.bundle_path}</span>
        </span>
        <span class="app-size">
          <span class="app-size-value">{formatBytes(app.bundle_size_bytes)}</span>
          <span class="app-size-label">{t('uninstaller.appSize')}</span>
        </span>
      </li>
    );
  };

  return (
    <div class="page page-uninstaller" data-page="uninstaller">
      {!canUninstall ? <p class="card uninstaller-notice">{t('uninstaller.sandboxNotice')}</p> : null}
      <div class="uninstaller-toolbar">
        <label class="uninstaller-search">
          <Search size={14} aria-hidden="true" />
          <input
            type="search"
            value={search}
            placeholder={t('uninstaller.search')}
            onInput={(event) => setSearch(event.currentTarget.value)}
          />
        </label>
        <label class="uninstaller-switch">
          <Switch checked={hideSystem} onChange={setHideSystem} />
          <span>{t('uninstaller.hideSystem')}</span>
        </label>
      </div>
      {loading ? <p class="uninstaller-status">{t('uninstaller.scanning')}</p> : null}
      {loadError ? (
        <p class="message-line" role="alert">
          {loadErrorText(loadError, tText)}
        </p>
      ) : null}
      {errorLine}
      {loading && apps.length === 0 ? (
        <ul class="app-list">
          {Array.from({ length: PLACEHOLDER_ROWS }, (_, i) => (
            <li key={`placeholder-${i}`} class="app-row app-row-placeholder" aria-hidden="true">
              <span class="placeholder-icon" />
              <span class="placeholder-line" />
            </li>
          ))}
        </ul>
      ) : (
        <WindowedList as="ul" class="app-list" items={shown} itemKey={appKey} estimate={APP_ROW_ESTIMATE_PX} renderItem={appRow} />
      )}
      {!loading && shown.length === 0 ? <p class="uninstaller-empty">{t('uninstaller.noApps')}</p> : null}
      {chosen.length > 0 ? (
        <div class="uninstaller-foot">
          <span class="uninstaller-count">{t('uninstaller.selectedCount', { count: chosen.length })}</span>
          <span class="uninstaller-total">
            {t('uninstaller.estimatedFree', { size: formatBytes(estimatedFree(apps, selected)) })}
          </span>
          <button type="button" class="btn btn-primary" data-action="scan-leftovers" onClick={() => void scanLeftovers()}>
            {t('uninstaller.uninstallSelected')}
          </button>
        </div>
      ) : null}
    </div>
  );
}
