import { RefreshCw, Zap } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useSuccessFlash } from '../../animation';
import {
  addWhitelist,
  executeOperation,
  onHealthUpdate,
  onTrayOptimize,
  onTrayScan,
  prepareOperation,
  processOperation,
  scanAll,
  type TerminationMode,
} from '../../commands';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { ProtectedDialog } from '../../components/ProtectedDialog';
import { SuccessFlash } from '../../components/SuccessFlash';
import { errorText, opErrorText, toCommandError, type CommandError } from '../../errors';
import { hasFeature, useFlavor } from '../../flavor';
import { useI18n, type I18n } from '../../i18n';
import { playSound } from '../../sound';
import { markWelcomeSeen, welcomeSeen } from '../../storage';
import { holdSubscription } from '../../subscription';
import type { ExecutionResult, FullScan, PrepareReply, ProcessRow, SnapshotEnvelope } from '../../types';
import type { PageProps } from '../types';
import { HealthCard } from './HealthCard';
import { ProcessList } from './ProcessList';
import { defaultSelection, killResultText } from './scan';
import { Welcome } from './Welcome';
import './scan.css';

type Scan = SnapshotEnvelope<FullScan>;

/** The message line; its text is made when shown, so a language switch reaches it. */
interface Message {
  text: (tText: I18n['tText']) => string;
  alert: boolean;
}

interface PendingProtected {
  snapshotId: string;
  keys: string[];
  rows: ProcessRow[];
}

/** The selected keys in the list's order. */
const selectedKeys = (scan: Scan, selected: ReadonlySet<string>) =>
  scan.value.processes.filter((row) => selected.has(row.selection_key)).map((row) => row.selection_key);

const failedAction = (err: CommandError): Message => ({ text: (tText) => opErrorText(err, tText), alert: true });

export function ScanPage(_props: PageProps) {
  const { t, tText } = useI18n();
  const canTerminate = hasFeature(useFlavor(), 'terminateProcess');
  const [welcome, setWelcome] = useState(() => !welcomeSeen());
  const [scan, setScan] = useState<Scan | null>(null);
  const [selected, setSelected] = useState<ReadonlySet<string>>(() => new Set());
  const [scanning, setScanning] = useState(false);
  const [executing, setExecuting] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  const [prepared, setPrepared] = useState<PrepareReply | null>(null);
  const [pendingProtected, setPendingProtected] = useState<PendingProtected | null>(null);
  const [flashVisible, flash] = useSuccessFlash();
  // Scans may overlap (a tray event during a rescan): only the newest one's outcome counts.
  const run = useRef({ alive: true, newest: 0, latest: null as Promise<Scan | null> | null }).current;

  /**
   * Scans and resolves with the reply now shown (null after a failure). A scan that a newer one
   * overtook resolves with the newer one's outcome. A rescan that follows an action keeps the
   * message that reports the action.
   */
  const rescan = (keepMessage = false): Promise<Scan | null> => {
    const seq = ++run.newest;
    setScanning(true);
    if (!keepMessage) setMessage(null);
    const attempt = (async (): Promise<Scan | null> => {
      let reply: Scan | null = null;
      let failure: CommandError | null = null;
      try {
        reply = await scanAll();
      } catch (err) {
        failure = toCommandError(err);
      }
      if (!run.alive) return null;
      if (seq !== run.newest) return run.latest;
      setScanning(false);
      setScan(reply);
      setSelected(new Set(reply ? defaultSelection(reply.value.processes) : []));
      if (failure) {
        const err = failure;
        setMessage({ text: (tt) => tt('scan.scanFailed', [['error', errorText(err, tt)]]), alert: true });
      }
      return reply;
    })();
    run.latest = attempt;
    return attempt;
  };

  const prepare = async (snapshotId: string, keys: string[], mode: TerminationMode) => {
    try {
      const reply = await prepareOperation(processOperation(snapshotId, keys, mode));
      if (run.alive) setPrepared(reply);
    } catch (err) {
      await rescan(true);
      if (run.alive) setMessage(failedAction(toCommandError(err)));
    }
  };

  /** Asks about protected rows first; the others are quit gracefully. */
  const optimise = (target: Scan, keys: string[]) => {
    if (keys.length === 0) return;
    const chosen = new Set(keys);
    const rows = target.value.processes.filter((row) => row.protected && chosen.has(row.selection_key));
    if (rows.length > 0) setPendingProtected({ snapshotId: target.snapshot_id, keys, rows });
    else void prepare(target.snapshot_id, keys, 'graceful');
  };

  const execute = async (operation: PrepareReply) => {
    setPrepared(null);
    setExecuting(true);
    try {
      let result: ExecutionResult;
      try {
        result = await executeOperation(operation.operation_id);
      } catch (err) {
        await rescan(true);
        if (run.alive) setMessage(failedAction(toCommandError(err)));
        return;
      }
      if (!run.alive) return;
      if (result.kind === 'process') {
        const report = result.value;
        setMessage({ text: (tt) => killResultText(report, tt), alert: false });
        if (report.killed.length > 0) {
          flash();
          playSound('success');
        }
      }
      await rescan(true);
    } finally {
      if (run.alive) setExecuting(false);
    }
  };

  const whitelist = async (row: ProcessRow) => {
    try {
      await addWhitelist('process', row.name, 'scan list add');
    } catch (err) {
      if (run.alive) setMessage(failedAction(toCommandError(err)));
      return;
    }
    if (!run.alive) return;
    setMessage({ text: (tt) => tt('scan.whitelistAdded', [['name', row.name]]), alert: false });
    await rescan(true);
  };

  useEffect(() => {
    run.alive = true;
    if (!welcome) void rescan();
    const failed = (err: unknown) => console.error('注册扫描事件监听失败', err);
    const releases = [
      holdSubscription(
        onHealthUpdate((health) => setScan((kept) => (kept ? { ...kept, value: { ...kept.value, health } } : kept))),
        '健康更新',
        failed,
      ),
      holdSubscription(onTrayScan(() => void rescan()), '立即扫描', failed),
      holdSubscription(
        onTrayOptimize(async () => {
          const fresh = await rescan();
          if (fresh && run.alive) optimise(fresh, defaultSelection(fresh.value.processes));
        }),
        '一键优化',
        failed,
      ),
    ];
    return () => {
      run.alive = false;
      for (const release of releases) release();
    };
  }, []);

  const start = () => {
    markWelcomeSeen();
    setWelcome(false);
    void rescan();
  };

  const toggle = (key: string) =>
    setSelected((keys) => {
      const next = new Set(keys);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  const count = selected.size;
  return (
    // The time of the scan shown tells a rescan from the one before (tests read it).
    <div class="page page-scan" data-page="scan" data-scanned-at={scan?.value.scanned_at_ms}>
      {welcome ? (
        <Welcome onStart={start} />
      ) : (
        <>
          <HealthCard health={scan?.value.health ?? null} />
          <div class="scan-actions">
            <button type="button" class="btn scan-rescan" disabled={scanning} onClick={() => void rescan()}>
              <RefreshCw size={14} class={scanning ? 'spin' : undefined} aria-hidden="true" />
              {t('common.rescan')}
            </button>
            {canTerminate ? (
              <div class="scan-optimize">
                <button
                  type="button"
                  class="btn btn-primary scan-optimize-button"
                  disabled={scanning || executing || count === 0}
                  onClick={() => scan && optimise(scan, selectedKeys(scan, selected))}
                >
                  <Zap size={14} aria-hidden="true" />
                  {t('scan.oneClick') + (count > 0 ? ` (${count})` : '')}
                </button>
                <p class="scan-notice">{t('common.notice_irreversible')}</p>
              </div>
            ) : null}
          </div>
          {message ? (
            <p class="message-line scan-message" role={message.alert ? 'alert' : 'status'}>
              {message.text(tText)}
            </p>
          ) : null}
          {canTerminate && scan ? (
            <ProcessList
              rows={scan.value.processes}
              selected={selected}
              onToggle={toggle}
              onWhitelist={(row) => void whitelist(row)}
            />
          ) : null}
        </>
      )}
      {pendingProtected ? (
        <ProtectedDialog
          title={t('scan.confirmProtectedTitle')}
          message={t('scan.confirmProtectedMessage')}
          rows={pendingProtected.rows}
          confirmLabel={t('scan.forceTerminate')}
          cancelLabel={t('common.cancel')}
          onConfirm={() => {
            setPendingProtected(null);
            void prepare(pendingProtected.snapshotId, pendingProtected.keys, 'force');
          }}
          onCancel={() => setPendingProtected(null)}
        />
      ) : null}
      {prepared ? (
        <ConfirmDialog
          reply={prepared}
          busy={executing}
          onConfirm={() => void execute(prepared)}
          onCancel={() => setPrepared(null)}
        />
      ) : null}
      <SuccessFlash visible={flashVisible} />
    </div>
  );
}
