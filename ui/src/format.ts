// Number, size and time formats shared by every page.
import type { SystemHealth } from './types';

const KIB = 1024;
const MIB = 1024 * 1024;
const GIB = 1024 * 1024 * 1024;

/** Shown for a figure that has no reading. */
export const NO_READING = '—';

function isReading(value: number | null | undefined): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function finiteOrZero(value: number | null | undefined): number {
  return isReading(value) ? value : 0;
}

/** The sum of the values that are numbers (the core sends null for a value it could not read). */
export function sumFinite(values: Iterable<number | null | undefined>): number {
  let sum = 0;
  for (const value of values) sum += finiteOrZero(value);
  return sum;
}

/** 1024-based, a blank before the unit: "512 B", "1.5 KB", "12.0 MB", "1.25 GB". */
export function formatBytes(bytes: number | null | undefined): string {
  const n = Math.max(0, finiteOrZero(bytes));
  if (n < KIB) return `${Math.round(n)} B`;
  if (n < MIB) return `${(n / KIB).toFixed(1)} KB`;
  if (n < GIB) return `${(n / MIB).toFixed(1)} MB`;
  return `${(n / GIB).toFixed(2)} GB`;
}

/** Memory on the health card: "15.8GB", "512MB"; "—" without a reading. */
export function formatHealthMemory(mb: number | null | undefined): string {
  if (!isReading(mb)) return NO_READING;
  return mb >= 1024 ? `${(mb / 1024).toFixed(1)}GB` : `${Math.round(mb)}MB`;
}

/** The health card's CPU figure: "16.7%". */
export function healthCpuText(health: SystemHealth | null | undefined): string {
  return health && isReading(health.cpu_percent) ? `${health.cpu_percent.toFixed(1)}%` : NO_READING;
}

/** The health card's memory figure: "609MB / 23.5GB". */
export function healthMemoryText(health: SystemHealth | null | undefined): string {
  if (!health || !isReading(health.memory_used_mb) || !isReading(health.memory_total_mb)) return NO_READING;
  return `${formatHealthMemory(health.memory_used_mb)} / ${formatHealthMemory(health.memory_total_mb)}`;
}

/** The health card's disk figure in whole GB: "176GB / 252GB". */
export function healthDiskText(health: SystemHealth | null | undefined): string {
  if (!health || !isReading(health.disk_used_gb) || !isReading(health.disk_total_gb)) return NO_READING;
  return `${Math.round(health.disk_used_gb)}GB / ${Math.round(health.disk_total_gb)}GB`;
}

/** A list's memory total, from MB: "12.3 GB". */
export function formatMemoryTotal(mb: number): string {
  return `${(finiteOrZero(mb) / 1024).toFixed(1)} GB`;
}

/** Memory in process rows: "300M", "1.5G". */
export function formatRowMemory(mb: number | null | undefined): string {
  const n = finiteOrZero(mb);
  return n < 1024 ? `${Math.round(n)}M` : `${(n / 1024).toFixed(1)}G`;
}

/** Memory in Smart Scan's rows, in whole MB: "1536 MB"; "—" when the core sent null. */
export function formatWholeMb(mb: number | null | undefined): string {
  return isReading(mb) ? `${Math.round(mb)} MB` : NO_READING;
}

/** "850ms", "1.2s". */
export function formatDuration(ms: number): string {
  const n = finiteOrZero(ms);
  return n < 1000 ? `${n}ms` : `${(n / 1000).toFixed(1)}s`;
}

/** "45s", "12m", "5h", "3d" (whole units, rounded down). */
export function formatUptime(seconds: number): string {
  const n = Math.max(0, finiteOrZero(seconds));
  if (n < 60) return `${Math.floor(n)}s`;
  if (n < 3600) return `${Math.floor(n / 60)}m`;
  if (n < 86400) return `${Math.floor(n / 3600)}h`;
  return `${Math.floor(n / 86400)}d`;
}

/** CPU percent with one decimal; "—" when the core sent null (a value that was not finite). */
export function formatCpu(percent: number | null | undefined): string {
  return isReading(percent) ? percent.toFixed(1) : NO_READING;
}

export type CpuLevel = 'high' | 'raised' | 'normal';

/** How a row's CPU figure is coloured: red above 50 %, amber above 20 %. */
export function cpuLevel(percent: number | null | undefined): CpuLevel {
  const n = finiteOrZero(percent);
  return n > 50 ? 'high' : n > 20 ? 'raised' : 'normal';
}

/** Listening ports in a row: the first `shown` joined by ",", then "+n" for the rest: "3000,8080 +2". */
export function formatPortsShort(ports: readonly number[], shown: number): string {
  const head = ports.slice(0, shown).join(',');
  return ports.length > shown ? `${head} +${ports.length - shown}` : head;
}

/** The value a ring shows: clamped to 0..100 and rounded. */
export function ringPercent(percent: number | null | undefined): number {
  return Math.round(Math.min(100, Math.max(0, finiteOrZero(percent))));
}

type Translate = (key: string, params?: Record<string, unknown>) => string;

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** "just now", "5 min ago", … up to a week, then the date in the language in use. */
export function formatRelativeTime(timestamp: string, nowMs: number, t: Translate, locale: string): string {
  const at = Date.parse(timestamp);
  if (Number.isNaN(at)) return timestamp;
  const ago = nowMs - at;
  if (ago < MINUTE) return t('timeFormat.justNow');
  if (ago < HOUR) return t('timeFormat.minutesAgo', { min: Math.floor(ago / MINUTE) });
  if (ago < DAY) return t('timeFormat.hoursAgo', { h: Math.floor(ago / HOUR) });
  if (ago < 7 * DAY) return t('timeFormat.daysAgo', { day: Math.floor(ago / DAY) });
  return new Date(at).toLocaleDateString(locale);
}

// The docker client writes times as Go does: "2024-01-05 09:30:00 +0100 CET", seconds
// sometimes with a fraction.
const DOCKER_TIME = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2})(\.\d+)? ([+-]\d{2})(\d{2})(?: [A-Za-z0-9+-]+)?$/;

/** A docker time as RFC 3339 text, which the page's time format reads; any other text as it is. */
export function dockerTimeAsRfc3339(text: string): string {
  const match = DOCKER_TIME.exec(text.trim());
  if (!match) return text;
  const [, date, time, fraction, zoneHours, zoneMinutes] = match;
  // Milliseconds are all that a date keeps.
  return `${date}T${time}${(fraction ?? '').slice(0, 4)}${zoneHours}:${zoneMinutes}`;
}

const CATEGORY_NAMES: Readonly<Record<string, string>> = {
  npm: 'NPM',
  pnpm: 'PNPM',
  yarn: 'Yarn',
  docker: 'Docker',
  homebrew: 'Homebrew',
  xcode: 'Xcode',
  cocoapods: 'CocoaPods',
  cargo: 'Cargo',
  pip: 'Pip',
  go: 'Go',
};

export function formatCacheCategory(category: string, t: Translate): string {
  if (category === 'system') return t('cacheCategory.system');
  return Object.prototype.hasOwnProperty.call(CATEGORY_NAMES, category) ? CATEGORY_NAMES[category] : category;
}
