import { formatBytes } from '../format';
import { useI18n } from '../i18n';

export interface ScanProgressProps {
  /** The stage running now: a "scanStage." key or a name shown as it stands; null before the first. */
  stage: string | null;
  /** Stages (or applications) finished so far, as the page counts them. */
  done: number;
  total: number;
  foundBytes: number;
}

/** The bar's width in percent: never above 100, 0 when there is nothing to count. */
export function scanPercent(done: number, total: number): number {
  return total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
}

/** The progress of a running scan: the stage, how many are done, a bar and what was found. */
export function ScanProgress({ stage, done, total, foundBytes }: ScanProgressProps) {
  const { t, tStage } = useI18n();
  const percent = scanPercent(done, total);
  return (
    <div class="scan-progress" role="status">
      <div class="scan-progress-head">
        <span class="scan-progress-stage">
          {stage ? t('scanProgress.current', { stage: tStage(stage) }) : t('scanProgress.working')}
        </span>
        <span class="scan-progress-count">{t('scanProgress.count', { done, total })}</span>
      </div>
      <div class="scan-progress-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <div class="scan-progress-fill" style={{ width: `${percent}%` }} />
      </div>
      <div class="scan-progress-found">{t('scanProgress.found', { size: formatBytes(foundBytes) })}</div>
    </div>
  );
}
