import { healthCpuText, healthDiskText, healthMemoryText, NO_READING, ringPercent } from '../../format';
import { useI18n } from '../../i18n';
import type { SystemHealth } from '../../types';
import { healthStatus, ringTone } from './scan';

const RING_SIZE = 96;
const RING_STROKE = 8;
const RING_RADIUS = (RING_SIZE - RING_STROKE) / 2;
const RING_LENGTH = 2 * Math.PI * RING_RADIUS;

function Ring({ name, label, percent, figure }: { name: string; label: string; percent: number | null | undefined; figure: string }) {
  const read = typeof percent === 'number' && Number.isFinite(percent);
  const shown = ringPercent(percent);
  const centre = RING_SIZE / 2;
  return (
    <div class="health-ring" data-ring={name}>
      <svg
        width={RING_SIZE}
        height={RING_SIZE}
        viewBox={`0 0 ${RING_SIZE} ${RING_SIZE}`}
        role="img"
        aria-label={`${label} ${read ? `${shown}%` : NO_READING}`}
      >
        <circle class="health-ring-track" cx={centre} cy={centre} r={RING_RADIUS} stroke-width={RING_STROKE} fill="none" />
        {read ? (
          <circle
            class={`health-ring-value tone-${ringTone(shown)}`}
            cx={centre}
            cy={centre}
            r={RING_RADIUS}
            stroke-width={RING_STROKE}
            fill="none"
            stroke-linecap="round"
            stroke-dasharray={`${(RING_LENGTH * shown) / 100} ${RING_LENGTH}`}
            transform={`rotate(-90 ${centre} ${centre})`}
          />
        ) : null}
        <text class="health-ring-percent" x={centre} y={centre} text-anchor="middle" dominant-baseline="central">
          {read ? `${shown}%` : NO_READING}
        </text>
      </svg>
      <div class="health-ring-label">{label}</div>
      <div class="health-ring-figure">{figure}</div>
    </div>
  );
}

/** The status chip and the three rings; "—" wherever there is no reading yet. */
export function HealthCard({ health }: { health: SystemHealth | null }) {
  const { t } = useI18n();
  const status = health ? healthStatus(health) : null;
  return (
    <section class="card health-card">
      <header class="health-head">
        <div class="health-heading">
          <h2 class="health-title">{t('health.title')}</h2>
          <p class="health-subtitle">{t('health.subtitle')}</p>
        </div>
        <span class={`health-status status-${status ?? 'reading'}`}>{status ? t(`health.${status}`) : t('health.reading')}</span>
      </header>
      <div class="health-rings">
        <Ring name="cpu" label={t('health.cpu')} percent={health?.cpu_percent} figure={healthCpuText(health)} />
        <Ring name="memory" label={t('health.memory')} percent={health?.memory_percent} figure={healthMemoryText(health)} />
        <Ring name="disk" label={t('health.disk')} percent={health?.disk_percent} figure={healthDiskText(health)} />
      </div>
    </section>
  );
}
