import { ShieldPlus, TriangleAlert } from 'lucide-preact';
import { formatCpu, formatPortsShort, formatWholeMb } from '../../format';
import { useI18n } from '../../i18n';
import type { ProcessRow } from '../../types';
import { protectionText, reasonLine } from './scan';

export interface ProcessListProps {
  rows: readonly ProcessRow[];
  selected: ReadonlySet<string>;
  onToggle: (key: string) => void;
  onWhitelist: (row: ProcessRow) => void;
}

const RISK_CHIPS = new Set(['safe', 'low', 'dev']);

function ProcessItem({ row, checked, onToggle, onWhitelist }: { row: ProcessRow; checked: boolean } & Omit<ProcessListProps, 'rows' | 'selected'>) {
  const { t, tText } = useI18n();
  const protection = protectionText(row, tText) ?? t('process.protectedDefault');
  const boxHint = row.whitelisted ? t('process.whitelistLocked') : row.protected ? t('process.protectedCheckboxTitle') : undefined;
  return (
    <li class={row.protected ? 'scan-row is-protected' : 'scan-row'} data-key={row.selection_key}>
      <input
        type="checkbox"
        class="scan-row-check"
        checked={checked}
        disabled={row.whitelisted}
        title={boxHint}
        aria-label={row.name}
        onChange={() => onToggle(row.selection_key)}
      />
      <span class="scan-row-mark" title={row.protected ? protection : undefined}>
        {row.protected ? <TriangleAlert size={14} aria-label={protection} /> : null}
      </span>
      <span class="scan-row-icon">
        {row.icon_base64 ? <img src={`data:image/png;base64,${row.icon_base64}`} alt="" width={24} height={24} /> : null}
      </span>
      <div class="scan-row-main">
        <div class="scan-row-head">
          <span class="scan-row-name">{row.name}</span>
          {RISK_CHIPS.has(row.risk) ? (
            <span class={`chip risk-${row.risk}`}>{t(`risk.${row.risk as 'safe' | 'low' | 'dev'}`)}</span>
          ) : null}
          <span class="chip chip-kind">{t(`kind.${row.kind}`)}</span>
          {row.ports.length > 0 ? <span class="scan-row-ports">{formatPortsShort(row.ports, 3)}</span> : null}
          <span class="scan-row-pid">
            {t('process.columnPid')} {row.pid}
          </span>
        </div>
        <div class="scan-row-reason">{reasonLine(row, tText)}</div>
        {row.protected ? (
          <div class="scan-row-protected">
            {t('scan.protectedHint')} {protection}
          </div>
        ) : null}
      </div>
      <span class="scan-row-cpu">{formatCpu(row.cpu_percent)}%</span>
      <span class="scan-row-memory">{formatWholeMb(row.memory_mb)}</span>
      <button
        type="button"
        class="icon-btn scan-row-whitelist"
        title={t('scan.whitelistTooltip')}
        aria-label={t('scan.whitelistTooltip')}
        onClick={() => onWhitelist(row)}
      >
        <ShieldPlus size={15} aria-hidden="true" />
      </button>
    </li>
  );
}

/** The processes worth optimising, with their selection boxes and whitelist buttons. */
export function ProcessList({ rows, selected, onToggle, onWhitelist }: ProcessListProps) {
  const { t } = useI18n();
  return (
    <section class="card scan-list">
      <header class="scan-list-head">
        <h2 class="scan-list-title">{t('scan.processListTitle')}</h2>
        <span class="scan-list-count">{t('scan.itemsCount', { count: rows.length })}</span>
      </header>
      {rows.length === 0 ? (
        <p class="scan-list-empty">{t('scan.noProcesses')}</p>
      ) : (
        <ul class="scan-rows">
          {rows.map((row) => (
            <ProcessItem
              key={row.selection_key}
              row={row}
              checked={selected.has(row.selection_key)}
              onToggle={onToggle}
              onWhitelist={onWhitelist}
            />
          ))}
        </ul>
      )}
    </section>
  );
}
