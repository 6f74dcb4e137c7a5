// Rows as the core sends them, for the page tests: every field set, the test names only what
// matters to it.
import type { ProcessListEntry, RunningApp, RunningAppChild } from '../types';

export function processRow(pid: number, fields: Partial<ProcessListEntry> = {}): ProcessListEntry {
  return {
    pid,
    parent_pid: 1,
    name: `p${pid}`,
    name_key: null,
    full_name: `p${pid}`,
    exe: `/usr/bin/p${pid}`,
    start_time: 1_700_000_000,
    cpu_percent: 0,
    memory_mb: 10,
    uptime_secs: 60,
    status_key: 'process.status.sleep',
    ports: [],
    icon_base64: null,
    protected: false,
    protected_reason_key: null,
    protected_reason_params: [],
    whitelisted: false,
    selection_key: `key-${pid}`,
    ...fields,
  };
}

export function appChild(pid: number, fields: Partial<RunningAppChild> = {}): RunningAppChild {
  return {
    pid,
    parent_pid: 1,
    name: `p${pid}`,
    exe: `/Applications/App.app/Contents/MacOS/p${pid}`,
    start_time: 1_700_000_000,
    memory_mb: 10,
    cpu_percent: 0,
    ports: [],
    is_main: false,
    depth: 0,
    protected: false,
    protected_reason_key: null,
    protected_reason_params: [],
    whitelisted: false,
    selection_key: `child-${pid}`,
    ...fields,
  };
}

/** A running application; its counts and pids follow its children unless given. */
export function runningApp(name: string, fields: Partial<RunningApp> = {}): RunningApp {
  const children = fields.children ?? [appChild(500, { is_main: true, name })];
  return {
    bundle_path: `/Applications/${name}.app`,
    name,
    bundle_id: `com.example.${name.toLowerCase()}`,
    icon_base64: null,
    main_pid: children[0]?.pid ?? 0,
    all_pids: children.map((child) => child.pid),
    children,
    memory_mb: 100,
    cpu_percent: 1,
    uptime_secs: 3600,
    ports: [],
    is_system: false,
    protected_process_count: children.filter((child) => child.protected).length,
    whitelisted_process_count: children.filter((child) => child.whitelisted).length,
    selection_key: `app-${name}`,
    ...fields,
  };
}
