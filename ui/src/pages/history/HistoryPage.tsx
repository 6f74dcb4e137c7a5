import { CircleCheck, CircleX, Container, Cpu, HardDrive, LogOut, Trash2, Zap } from 'lucide-preact';
import type { ComponentType } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { getHistory } from '../../commands';
import { formatRelativeTime } from '../../format';
import { useI18n } from '../../i18n';
import type { HistoryEntry } from '../../types';
import type { PageProps } from '../types';
import { historyAmount, historyDetail, historyTitle } from './history';
import './history.css';

export const HISTORY_LIMIT = 300;

type Icon = ComponentType<{ size?: number; 'aria-hidden'?: 'true' }>;

// Every operation the page does not know shares the cache icon.
const OPERATION_ICONS: Readonly<Record<string, Icon>> = {
  process: Cpu,
  app_graceful_quit: LogOut,
  app_terminate: Zap,
  uninstall: Trash2,
  docker: Container,
};

function iconOf(row: HistoryEntry): Icon {
  if (!row.success) return CircleX;
  return Object.prototype.hasOwnProperty.call(OPERATION_ICONS, row.operation) ? OPERATION_ICONS[row.operation] : HardDrive;
}

function HistoryItem({ row, now }: { row: HistoryEntry; now: number }) {
  const { t, effectiveLocale } = useI18n();
  const Icon = iconOf(row);
  const amount = historyAmount(row, t);
  return (
    <li class={row.success ? 'history-row' : 'history-row is-failed'} data-id={row.id}>
      <span class="history-icon">
        <Icon size={16} aria-hidden="true" />
      </span>
      <div class="history-main">
        <div class="history-title">{historyTitle(row, t)}</div>
        <div class="history-detail">{historyDetail(row, t)}</div>
      </div>
      <div class="history-side">
        {amount !== null ? <div class="history-amount">{amount}</div> : null}
        <div class="history-time">{formatRelativeTime(row.timestamp, now, t, effectiveLocale)}</div>
      </div>
      <span class="history-check">{row.success ? <CircleCheck size={16} aria-hidden="true" /> : null}</span>
    </li>
  );
}

/** The local record of operations, read afresh each time the page is shown. */
export function HistoryPage({ active }: PageProps) {
  const { t } = useI18n();
  const [rows, setRows] = useState<HistoryEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  // Only the newest read counts: an older reply that arrives late is dropped.
  const newest = useRef(0);

  useEffect(() => {
    if (!active) return;
    const seq = ++newest.current;
    setLoading(true);
    getHistory(HISTORY_LIMIT).then(
      (reply) => {
        if (seq !== newest.current) return;
        setRows(reply);
        setNow(Date.now());
        setLoading(false);
      },
      () => {
        // A failed read keeps the rows shown.
        if (seq === newest.current) setLoading(false);
      },
    );
  }, [active]);

  // Replies that arrive after the page is gone are dropped.
  useEffect(
    () => () => {
      newest.current = -1;
    },
    [],
  );

  return (
    <div class="page page-history" data-page="history">
      <section class="card history-card">
        <header class="history-head">
          <h2 class="history-heading">{t('history.title')}</h2>
          <p class="history-subtitle">{t('history.subtitle')}</p>
        </header>
        {loading ? (
          <p class="history-loading" role="status">
            {t('common.loading')}
          </p>
        ) : null}
        {rows.length > 0 ? (
          <ul class="history-rows">
            {rows.map((row) => (
              <HistoryItem key={row.id} row={row} now={now} />
            ))}
          </ul>
        ) : !loading ? (
          <p class="history-empty">{t('history.empty')}</p>
        ) : null}
      </section>
    </div>
  );
}
