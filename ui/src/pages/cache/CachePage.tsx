import { RefreshCw } from 'lucide-preact';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useCountUp, useSuccessFlash } from '../../animation';
import { cacheOperation, executeOperation, onCacheScanProgress, prepareOperation, scanCache } from '../../commands';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { pureRow } from '../../components/pureRow';
import { ScanProgress } from '../../components/ScanProgress';
import { SuccessFlash } from '../../components/SuccessFlash';
import { WindowedList } from '../../components/WindowedList';
import { errorText, opErrorText, toCommandError, type CommandError } from '../../errors';
import { hasFeature, useFlavor } from '../../flavor';
import { formatBytes, formatCacheCategory, formatDuration } from '../../format';
import { useI18n } from '../../i18n';
import { notifyCleanComplete } from '../../notify';
import { playSound } from '../../sound';
import { useSubscriptionScope } from '../../subscription';
import type { CacheCleanSummary, CacheItem, CacheScan, PrepareReply, SnapshotEnvelope } from '../../types';
import type { PageProps } from '../types';
import {
  applyScanProgress,
  CLEAN_START,
  CLEAN_TICK_MS,
  defaultSelection,
  filterCounts,
  foundBytes,
  groupItems,
  nextCleanProgress,
  NO_SCAN_FIGURES,
  passesFilter,
  SAFETY_FILTERS,
  SAFETY_KEYS,
  SCAN_STAGES,
  selectionOf,
  shortcutFilter,
  type SafetyFilter,
  type Selection,
} from './cacheModel';
import { DockerPanel } from './DockerPanel';
import { FolderAccessCard } from './FolderAccessCard';
import './cache.css';

/** An item with a path line, before it has been drawn. */
const ITEM_ESTIMATE_PX = 62;
const itemKey = (item: CacheItem) => item.selection_key;

const FILTER_KEYS = { all: 'safety.all', safe: 'safety.safe', check: 'safety.checkFirst' } as const;

export function CachePage({ active }: PageProps) {
  const { t, tText } = useI18n();
  const flavor = useFlavor();
  const withDocker = hasFeature(flavor, 'dockerCleanup');
  const withGrants = hasFeature(flavor, 'folderGrant');

  const [scan, setScan] = useState<SnapshotEnvelope<CacheScan> | null>(null);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [scanning, setScanning] = useState(false);
  const [figures, setFigures] = useState(NO_SCAN_FIGURES);
  const [preparing, setPreparing] = useState(false);
  const [prepared, setPrepared] = useState<PrepareReply | null>(null);
  const [cleaning, setCleaning] = useState(false);
  const [progress, setProgress] = useState(0);
  const [result, setResult] = useState<CacheCleanSummary | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [filter, setFilter] = useState<SafetyFilter>('all');
  const [grantedCount, setGrantedCount] = useState(0);
  const released = useCountUp(0);
  const [flashing, flash] = useSuccessFlash();
  const scope = useSubscriptionScope();

  // Only the newest scan's events and reply count: scans overlap when a folder grant changes or
  // a clean-up ends while one runs.
  const newestScan = useRef(0);
  const alive = useRef(true);
  const ticker = useRef<ReturnType<typeof setInterval> | null>(null);
  const stopTicker = () => {
    if (ticker.current !== null) clearInterval(ticker.current);
    ticker.current = null;
  };

  const runScan = async () => {
    const seq = ++newestScan.current;
    setScanning(true);
    setResult(null);
    setFigures(NO_SCAN_FIGURES);
    const listening = onCacheScanProgress((payload) => {
      if (seq === newestScan.current) setFigures((current) => applyScanProgress(current, payload));
    });
    try {
      const reply = await scope.during(listening, '缓存扫描进度', scanCache);
      if (seq !== newestScan.current || !alive.current) return;
      setScan(reply);
      setSelected(defaultSelection(reply.value.items));
    } catch (err) {
      // The page keeps what it had.
      console.error('缓存扫描失败', err);
    } finally {
      if (seq === newestScan.current && alive.current) setScanning(false);
    }
  };

  useEffect(() => {
    alive.current = true;
    void runScan();
    return () => {
      alive.current = false;
      stopTicker();
    };
  }, []);

  // Command-1/2/3 choose the filter, only while this page is the one shown: the listener comes
  // and goes in the render that shows or hides the page, not a frame later, so a key pressed
  // right after a page switch is neither lost here nor taken from the page now shown.
  useLayoutEffect(() => {
    if (!active) return;
    const onKey = (event: KeyboardEvent) => {
      const chosen = shortcutFilter(event);
      if (chosen === null) return;
      event.preventDefault();
      setFilter(chosen);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [active]);

  const items = scan?.value.items ?? [];
  const selection = selectionOf(items, selected);
  const counts = filterCounts(items);
  const groups = groupItems(items.filter((item) => passesFilter(item.safety, filter)));
  const busy = scanning || preparing || cleaning;

  // Keeps its identity, so that a row redraws only when its own props change.
  const toggle = useCallback(
    (key: string) =>
      setSelected((current) => {
        const next = new Set(current);
        if (!next.delete(key)) next.add(key);
        return next;
      }),
    [],
  );

  const prepare = async () => {
    if (!scan) return;
    setPreparing(true);
    setError(null);
    try {
      const reply = await prepareOperation(cacheOperation(scan.snapshot_id, selection.keys));
      if (alive.current) setPrepared(reply);
    } catch (err) {
      if (!alive.current) return;
      setError(toCommandError(err));
      void runScan();
    } finally {
      if (alive.current) setPreparing(false);
    }
  };

  const clean = async (operation: PrepareReply) => {
    setPrepared(null);
    setCleaning(true);
    setResult(null);
    setProgress(CLEAN_START);
    released.jumpTo(0);
    playSound('start');
    stopTicker();
    ticker.current = setInterval(() => setProgress(nextCleanProgress), CLEAN_TICK_MS);
    try {
      const reply = await executeOperation(operation.operation_id);
      if (!alive.current || reply.kind !== 'cache') return;
      setProgress(1);
      // The rescan clears the shown result as it starts; the result is set right after it.
      void runScan();
      const summary = reply.value;
      setResult(summary);
      if (summary.reclaimed_bytes !== null) released.countTo(summary.reclaimed_bytes);
      // Not awaited: a slow or missing notification service must not hold the page.
      void notifyCleanComplete({ reclaimedBytes: summary.reclaimed_bytes, succeeded: summary.success_count });
      if (summary.success_count > 0) {
        playSound('success');
        flash();
      } else {
        playSound('failure');
      }
    } catch (err) {
      if (!alive.current) return;
      setError(toCommandError(err));
      playSound('failure');
      void runScan();
    } finally {
      stopTicker();
      if (alive.current) setCleaning(false);
    }
  };

  const title = withDocker ? t('cache.title') : t('cache.titleMas');
  const subtitle = withDocker ? t('cache.subtitle') : t('cache.subtitleMas');
  const emptyText = withGrants ? (grantedCount > 0 ? t('cache.noCleanable') : t('cache.noAccess')) : t('cache.noItems');

  return (
    <div class="page page-cache" data-page="cache">
      {withGrants ? <FolderAccessCard onGrantedCount={setGrantedCount} onChanged={() => void runScan()} /> : null}

      <section class="card cache-head">
        <div class="cache-head-titles">
          <h2 class="cache-title">{title}</h2>
          <p class="cache-subtitle">{subtitle}</p>
        </div>
        <div class="cache-hero">
          <div class="cache-figure">
            <HeadFigure
              cleaning={cleaning}
              progress={progress}
              selection={selection}
              result={result}
              releasedShown={released.value}
              scanning={scanning}
              scan={scan}
            />
            {scanning ? (
              <ScanProgress stage={figures.stage} done={figures.finished.size} total={SCAN_STAGES} foundBytes={foundBytes(figures)} />
            ) : null}
          </div>
          <div class="cache-actions">
            <div class="cache-buttons">
              <button type="button" class="btn cache-rescan" disabled={scanning || cleaning} onClick={() => void runScan()}>
                <RefreshCw size={14} aria-hidden="true" />
                {t('common.rescan')}
              </button>
              <button
                type="button"
                class="btn btn-primary cache-clean"
                disabled={busy || selection.keys.length === 0 || selection.totalBytes === 0}
                onClick={() => void prepare()}
              >
                {preparing
                  ? t('cache.preparingCta')
                  : t('cache.cleanCta', { size: formatBytes(selection.totalBytes), count: selection.keys.length })}
              </button>
            </div>
            <p class="cache-hint">{preparing ? t('cache.preparingHint') : t('common.notice_irreversible')}</p>
          </div>
        </div>
      </section>

      {error ? (
        <p class="message-line cache-error" role="alert">
          {opErrorText(error, tText)}
        </p>
      ) : null}

      {result && !cleaning ? <ResultBanner result={result} /> : null}

      <div class="cache-filter" role="group">
        {SAFETY_FILTERS.map((id) => (
          <button
            key={id}
            type="button"
            class={id === filter ? 'cache-filter-btn active' : 'cache-filter-btn'}
            data-filter={id}
            aria-pressed={id === filter}
            onClick={() => setFilter(id)}
          >
            {t(FILTER_KEYS[id])}
            <span class="cache-filter-count">{counts[id]}</span>
          </button>
        ))}
      </div>

      {scan && items.length === 0 && !scanning ? <p class="card cache-empty">{emptyText}</p> : null}

      {groups.map((group) => (
        <section key={group.category} class="card cache-group" data-category={group.category}>
          <header class={group.reclaimable ? 'cache-group-head reclaimable' : 'cache-group-head'}>
            <span class="cache-group-dot" aria-hidden="true" />
            <span class="cache-group-name">{formatCacheCategory(group.category, t)}</span>
            <span class="cache-group-count">
              {t('cache.groupCount', { count: group.items.length, size: formatBytes(group.totalBytes) })}
            </span>
          </header>
          <WindowedList
            as="ul"
            class="cache-items"
            items={group.items}
            itemKey={itemKey}
            estimate={ITEM_ESTIMATE_PX}
            renderItem={(item) => (
              <CacheRow
                key={item.selection_key}
                item={item}
                checked={selected.has(item.selection_key)}
                // The selection is what the prepared operation cleans: it holds still meanwhile.
                locked={preparing || cleaning}
                onToggle={toggle}
              />
            )}
          />
        </section>
      ))}

      {withDocker ? <DockerPanel /> : null}

      {prepared ? (
        <ConfirmDialog
          reply={prepared}
          busy={cleaning}
          onConfirm={() => void clean(prepared)}
          onCancel={() => setPrepared(null)}
        />
      ) : null}
      <SuccessFlash visible={flashing} />
    </div>
  );
}

interface CacheRowProps {
  item: CacheItem;
  checked: boolean;
  locked: boolean;
  onToggle: (key: string) => void;
}

const CacheRow = pureRow(function CacheRow({ item, checked, locked, onToggle }: CacheRowProps) {
  const { t, tText } = useI18n();
  return (
    <li class="cache-item" data-item={item.id}>
      <label class="cache-item-label">
        <input type="checkbox" checked={checked} disabled={locked} onChange={() => onToggle(item.selection_key)} />
        <span class="cache-item-main">
          <span class="cache-item-title">
            <span class="cache-item-name">{tText(item.label_key, item.label_params)}</span>
            <span class={`chip safety-${item.safety}`}>{t(SAFETY_KEYS[item.safety])}</span>
          </span>
          <span class="cache-item-desc">{tText(item.description_key, item.description_params)}</span>
          {item.path !== null ? <span class="cache-item-path">{item.path}</span> : null}
        </span>
        <span class="cache-item-size">{formatBytes(item.size_bytes)}</span>
      </label>
    </li>
  );
});

interface HeadFigureProps {
  cleaning: boolean;
  /** The shown clean-up progress, 0..1. */
  progress: number;
  selection: Selection;
  result: CacheCleanSummary | null;
  /** The measured amount as the count-up shows it now. */
  releasedShown: number;
  scanning: boolean;
  scan: SnapshotEnvelope<CacheScan> | null;
}

/** The head's figure: the clean-up running, its result, or what the last scan found. */
function HeadFigure(props: HeadFigureProps) {
  const { t } = useI18n();
  const percent = Math.round(props.progress * 100);
  const bar = (
    <div class="cache-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
      <div class="cache-bar-fill" style={{ width: `${percent}%` }} />
    </div>
  );
  if (props.cleaning) {
    return (
      <div class="cache-cleaning" role="status">
        <div class="cache-figure-label">{t('cache.cleaningStage')}</div>
        <div class="cache-figure-value">{percent}%</div>
        {bar}
        <div class="cache-figure-note">
          {t('cache.cleaningLive', { count: props.selection.keys.length, size: formatBytes(props.selection.totalBytes) })}
        </div>
      </div>
    );
  }
  if (props.result) {
    const measured = props.result.reclaimed_bytes !== null;
    return (
      <div class="cache-released">
        <div class="cache-figure-label">{measured ? t('cache.releaseLabel') : t('cache.deletedUnmeasuredLabel')}</div>
        <div class="cache-figure-value">{formatBytes(measured ? props.releasedShown : props.result.deleted_bytes)}</div>
        {bar}
        <div class="cache-figure-note">
          {t('cache.cleanSuccessDetail', { count: props.result.success_count, failed: props.result.fail_count })}
        </div>
      </div>
    );
  }
  if (props.scanning || !props.scan) return null;
  return (
    <div class="cache-total">
      <div class="cache-figure-label">{t('cache.freeable')}</div>
      <div class="cache-figure-value">{formatBytes(props.scan.value.total_bytes)}</div>
    </div>
  );
}

/** The clean-up's outcome, and every item that failed with its error and duration. */
function ResultBanner({ result }: { result: CacheCleanSummary }) {
  const { t, tText } = useI18n();
  const failed = result.reports.filter((report) => !report.success);
  return (
    <section class={result.fail_count > 0 ? 'card cache-result partial' : 'card cache-result'} role="status">
      <p class="cache-result-line">
        <span>
          {result.reclaimed_bytes !== null
            ? t('cache.cleanSuccess', { size: formatBytes(result.reclaimed_bytes) })
            : t('cache.cleanSuccessDeleted', { size: formatBytes(result.deleted_bytes) })}
        </span>
        <span class="cache-result-counts">
          {t('cache.successItems', { count: result.success_count })}
          {result.fail_count > 0 ? ` · ${t('cache.failItems', { count: result.fail_count })}` : ''}
        </span>
      </p>
      {result.fail_count > 0 ? (
        <div class="cache-failed">
          <h3 class="cache-failed-title">{t('cache.partialFail')}</h3>
          <ul class="cache-failed-list">
            {failed.map((report, index) => (
              <li key={`${report.id}-${index}`} class="cache-failed-item">
                <span class="cache-failed-label">{tText(report.label_key, report.label_params)}</span>
                <span class="cache-failed-error">{report.error ? errorText(toCommandError(report.error), tText) : ''}</span>
                <span class="cache-failed-duration">{formatDuration(report.duration_ms)}</span>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </section>
  );
}
