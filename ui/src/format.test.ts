import { describe, expect, it } from 'vitest';
import {
  cpuLevel,
  formatBytes,
  formatCacheCategory,
  formatCpu,
  formatDuration,
  formatHealthMemory,
  formatMemoryTotal,
  formatPortsShort,
  healthCpuText,
  healthDiskText,
  healthMemoryText,
  dockerTimeAsRfc3339,
  formatRelativeTime,
  formatRowMemory,
  formatWholeMb,
  formatUptime,
  ringPercent,
  sumFinite,
} from './format';
import type { SystemHealth } from './types';
import { DICTIONARIES, translate } from './i18n/translate';

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

describe('formats', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [MIB - 1, '1024.0 KB'],
    [MIB, '1.0 MB'],
    [500 * MIB, '500.0 MB'],
    [GIB, '1.00 GB'],
    [10 * GIB + 1, '10.00 GB'],
    [1.5 * GIB, '1.50 GB'],
    [Number.NaN, '0 B'],
  ])('bytes %d → %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([
    [512.4, '512MB'],
    [1023.6, '1024MB'],
    [1024, '1.0GB'],
    [16384, '16.0GB'],
    [null, '—'],
  ])('health memory %s MB → %s', (mb, text) => {
    expect(formatHealthMemory(mb)).toBe(text);
  });

  it.each([
    [0.4, '0M'],
    [300.6, '301M'],
    [1024, '1.0G'],
    [1536, '1.5G'],
  ])('row memory %d MB → %s', (mb, text) => {
    expect(formatRowMemory(mb)).toBe(text);
  });

  it.each([
    [0.4, '0 MB'],
    [1536.5, '1537 MB'],
    [null, '—'],
  ])('whole MB %j → %s', (mb, text) => {
    expect(formatWholeMb(mb)).toBe(text);
  });

  it.each([
    [0, '0ms'],
    [999, '999ms'],
    [1000, '1.0s'],
    [1250, '1.3s'],
  ])('duration %d ms → %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });

  it.each([
    [0, '0s'],
    [59, '59s'],
    [60, '1m'],
    [3599, '59m'],
    [3600, '1h'],
    [86399, '23h'],
    [86400, '1d'],
    [10 * 86400 + 5, '10d'],
  ])('uptime %d s → %s', (s, text) => {
    expect(formatUptime(s)).toBe(text);
  });

  it.each([
    [12.345, '12.3'],
    [0, '0.0'],
    [null, '—'],
  ])('cpu %j → %s', (v, text) => {
    expect(formatCpu(v)).toBe(text);
  });

  it.each([
    [-3, 0],
    [49.5, 50],
    [120, 100],
    [null, 0],
  ])('ring %j → %d', (v, n) => {
    expect(ringPercent(v)).toBe(n);
  });

  it.each([
    ['npm', 'NPM'],
    ['pnpm', 'PNPM'],
    ['cocoapods', 'CocoaPods'],
    ['go', 'Go'],
    ['system', 'System'],
    ['bun', 'bun'],
    ['constructor', 'constructor'],
  ])('cache category %s → %s', (category, text) => {
    expect(formatCacheCategory(category, (k) => translate(DICTIONARIES.en, k))).toBe(text);
  });
});

describe('relative time', () => {
  const now = Date.parse('2026-06-15T12:00:00Z');
  const at = (msAgo: number) => new Date(now - msAgo).toISOString();
  const t = (locale: 'en' | 'zh-CN') => (key: string, params?: Record<string, unknown>) =>
    translate(DICTIONARIES[locale], key, params);

  it.each([
    [0, 'just now'],
    [59_999, 'just now'],
    [60_000, '1 min ago'],
    [59 * 60_000 + 59_999, '59 min ago'],
    [3_600_000, '1 h ago'],
    [24 * 3_600_000 - 1, '23 h ago'],
    [24 * 3_600_000, '1 d ago'],
    [7 * 24 * 3_600_000 - 1, '6 d ago'],
    [-5_000, 'just now'],
  ])('%d ms ago → %s', (ago, text) => {
    expect(formatRelativeTime(at(ago), now, t('en'), 'en')).toBe(text);
  });

  it('uses the dictionary of the language in use', () => {
    expect(formatRelativeTime(at(2 * 3_600_000), now, t('zh-CN'), 'zh-CN')).toBe('2 小时前');
  });

  it('shows the date from a week on, and unreadable text as it stands', () => {
    const old = '2026-06-01T08:00:00Z';
    expect(formatRelativeTime(old, now, t('en'), 'en')).toBe(new Date(old).toLocaleDateString('en'));
    expect(formatRelativeTime('not a time', now, t('en'), 'en')).toBe('not a time');
  });
});

describe('docker times', () => {
  it.each([
    ['UTC', '2024-01-05 09:30:00 +0000 UTC', '2024-01-05T09:30:00Z'],
    ['a zone east of UTC', '2024-01-05 09:30:00 +0100 CET', '2024-01-05T08:30:00Z'],
    ['a zone west of UTC, fraction of a second', '2024-01-05 09:30:00.123456789 -0530 -0530', '2024-01-05T15:00:00.123Z'],
    ['no zone name', '2024-01-05 09:30:00 +0000', '2024-01-05T09:30:00Z'],
  ])('%s', (_why, text, instant) => {
    expect(new Date(dockerTimeAsRfc3339(text)).toISOString()).toBe(new Date(instant).toISOString());
  });

  it.each(['', 'about 3 months ago', '2024-01-05', '2024-01-05T09:30:00Z', '2024-01-05 09:30 +0000 UTC'])(
    'leaves %j as it is',
    (text) => {
      expect(dockerTimeAsRfc3339(text)).toBe(text);
    },
  );
});

describe('health card figures', () => {
  const reading: SystemHealth = {
    cpu_percent: 16.66,
    memory_used_mb: 609.2,
    memory_total_mb: 24064,
    memory_percent: 2.5,
    disk_used_gb: 176.4,
    disk_total_gb: 251.6,
    disk_percent: 70.1,
  };

  it.each([
    ['a reading', reading, ['16.7%', '609MB / 23.5GB', '176GB / 252GB']],
    ['no reading yet', null, ['—', '—', '—']],
    ['figures the core could not read', { ...reading, cpu_percent: null, memory_total_mb: null, disk_used_gb: null }, ['—', '—', '—']],
  ])('%s', (_why, health, expected) => {
    expect([healthCpuText(health), healthMemoryText(health), healthDiskText(health)]).toEqual(expected);
  });
});

describe('list totals, ports and CPU colours', () => {
  it.each([
    [[], 2, ''],
    [[3000], 2, '3000'],
    [[3000, 8080], 2, '3000,8080'],
    [[3000, 8080, 5432, 6379], 2, '3000,8080 +2'],
    [[3000, 8080, 5432, 6379], 3, '3000,8080,5432 +1'],
  ])('ports %j, %d shown → "%s"', (ports, shown, text) => {
    expect(formatPortsShort(ports, shown)).toBe(text);
  });

  it('sums what was read and shows memory in GB with one decimal', () => {
    expect(sumFinite([512, null, 1536, Number.NaN])).toBe(2048);
    expect(formatMemoryTotal(sumFinite([512, null, 1536]))).toBe('2.0 GB');
    expect(formatMemoryTotal(12_600)).toBe('12.3 GB');
    expect(formatMemoryTotal(0)).toBe('0.0 GB');
  });

  it.each([
    [50.1, 'high'],
    [50, 'raised'],
    [20.1, 'raised'],
    [20, 'normal'],
    [null, 'normal'],
  ] as const)('CPU %s%% is %s', (percent, level) => {
    expect(cpuLevel(percent)).toBe(level);
  });
});
