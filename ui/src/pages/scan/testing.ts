// Rows and replies for the Smart Scan page's tests.
import type { ProcessRow } from '../../types';

/** A listed process; a test changes what it is about. */
export function processRow(over: Partial<ProcessRow> = {}): ProcessRow {
  return {
    pid: 4242,
    name: 'node',
    exe: '/usr/bin/node',
    start_time: 1_700_000_000,
    cpu_percent: 1.5,
    memory_mb: 310.4,
    kind: 'dev',
    risk: 'dev',
    default_select: false,
    reason_key: 'process.reason.devTool',
    reason_params: [],
    ports: [],
    icon_base64: null,
    selection_key: 'k-node',
    protected: false,
    protected_reason_key: null,
    protected_reason_params: [],
    whitelisted: false,
    ...over,
  };
}
