import { describe, expect, it } from 'vitest';
import { ringPercent } from '../../format';
import { DICTIONARIES, pairsToParams, translate } from '../../i18n/translate';
import type { ParamPairs, SystemHealth, TerminationReport } from '../../types';
import { defaultSelection, healthStatus, killResultText, reasonLine, ringTone } from './scan';
import { processRow } from './testing';

const tText = (key: string, pairs?: ParamPairs | null) => translate(DICTIONARIES.en, key, pairsToParams(pairs));

describe('default selection', () => {
  it('takes suggested rows that are neither protected nor whitelisted', () => {
    const rows = [
      processRow({ selection_key: 'a', default_select: true }),
      processRow({ selection_key: 'b', default_select: true, protected: true }),
      processRow({ selection_key: 'c', default_select: true, whitelisted: true }),
      processRow({ selection_key: 'd', default_select: false }),
      processRow({ selection_key: 'e', default_select: true }),
    ];
    expect(defaultSelection(rows)).toEqual(['a', 'e']);
  });
});

describe('health card', () => {
  const reading = (cpu: number | null, memory: number | null, disk: number | null): SystemHealth => ({
    cpu_percent: cpu,
    memory_used_mb: 1,
    memory_total_mb: 2,
    memory_percent: memory,
    disk_used_gb: 1,
    disk_total_gb: 2,
    disk_percent: disk,
  });

  it.each([
    [89.9, 79.9, 84.9, 'warning'],
    [69.9, 79.9, 84.9, 'normal'],
    [70, 0, 0, 'warning'],
    [0, 80, 0, 'warning'],
    [0, 0, 85, 'warning'],
    [90, 0, 0, 'critical'],
    [0, 90, 0, 'critical'],
    [0, 89.9, 0, 'warning'],
    [0, 0, 95, 'critical'],
    [0, 0, 94.9, 'warning'],
    [null, null, null, 'normal'],
    [null, 95, null, 'critical'],
  ] as const)('cpu %j, memory %j, disk %j → %s', (cpu, memory, disk, status) => {
    expect(healthStatus(reading(cpu, memory, disk))).toBe(status);
  });

  it.each([
    [59.4, 59, 'good'],
    [59.5, 60, 'fair'],
    [84.4, 84, 'fair'],
    [84.5, 85, 'bad'],
    [-4, 0, 'good'],
    [140, 100, 'bad'],
  ] as const)('a ring at %d shows %d in %s', (percent, shown, tone) => {
    expect(ringPercent(percent)).toBe(shown);
    expect(ringTone(ringPercent(percent))).toBe(tone);
  });
});

describe('reason line', () => {
  it.each([
    ['the reason alone', processRow({ reason_key: 'process.reason.idle', reason_params: [['uptime_min', '42']] }), 'Running for 42 minutes · idle for a long time'],
    [
      'a protected row adds its protection',
      processRow({ protected: true, protected_reason_key: 'process.protect.youngProcess' }),
      'Developer tool process (review it yourself) · protected (Started less than 10 minutes ago — you may be using it right now)',
    ],
    ['a protected row without a reason adds nothing', processRow({ protected: true }), 'Developer tool process (review it yourself)'],
    [
      'three ports are listed',
      processRow({ ports: [3000, 5432, 8080] }),
      'Developer tool process (review it yourself) · ports 3000/5432/8080 (a service is running here — please confirm)',
    ],
    [
      'more ports count all of them',
      processRow({ ports: [3000, 5432, 8080, 9000, 9229] }),
      'Developer tool process (review it yourself) · ports 3000/5432/8080 and 5 more (a service is running here — please confirm)',
    ],
  ])('%s', (_why, row, line) => {
    expect(reasonLine(row, tText)).toBe(line);
  });
});

describe('termination result', () => {
  const detail = (pid: number, name: string, success: boolean, code: string, message: string, params?: ParamPairs) => ({
    pid,
    name,
    success,
    message: params ? { code, message, params } : { code, message },
  });

  it.each<[string, TerminationReport, string]>([
    ['every target ended', { killed: [1, 2], failed: [], details: [detail(1, 'a', true, 'kill_terminated', '已终止')] }, 'Terminated 2 processes'],
    [
      'failed targets are named with their reasons',
      {
        killed: [1],
        failed: [2, 3],
        details: [
          detail(1, 'a', true, 'kill_terminated', '已终止'),
          detail(2, 'b', false, 'kill_respawned', '被重启', [
            ['new_pid', '77'],
            ['name', 'b'],
          ]),
          detail(3, 'c', false, 'not_a_known_code', '核心的说明'),
        ],
      },
      'Terminated 1 process, 2 failed —— b: The original process was terminated, but a supervisor immediately restarted it as PID 77 (b). ' +
        'Stop it from its launcher (launchd agent / pm2 / nvm / Cursor / VS Code), or add the process name to the whitelist to hide it.；c: 核心的说明',
    ],
    ['failures without details', { killed: [], failed: [9], details: [] }, 'Terminated 0 processes, 1 failed'],
  ])('%s', (_why, report, text) => {
    expect(killResultText(report, tText)).toBe(text);
  });
});
