// Rows as the core sends them, for the page tests: every field set, the test names only what
// matters to it. The browser tests start from the same rows.json.
import type { ProcessListEntry, RunningApp, RunningAppChild } from '../types';
import base from './rows.json';

// Typed without a cast, so that a field missing from rows.json fails the type check.
const PROCESS: Omit<ProcessListEntry, 'pid' | 'name' | 'full_name' | 'exe' | 'selection_key'> = base.process;
const APP_CHILD: Omit<RunningAppChild, 'pid' | 'name' | 'exe' | 'selection_key'> = base.appChild;
const APP: Pick<RunningApp, 'icon_base64' | 'memory_mb' | 'cpu_percent' | 'uptime_secs' | 'ports' | 'is_system'> = base.app;

export function processRow(pid: number, fields: Partial<ProcessListEntry> = {}): ProcessListEntry {
  return {
    ...PROCESS,
    pid,
    name: `p${pid}`,
    full_name: `p${pid}`,
    exe: `/usr/bin/p${pid}`,
    selection_key: `key-${pid}`,
    ...fields,
  };
}

export function appChild(pid: number, fields: Partial<RunningAppChild> = {}): RunningAppChild {
  return {
    ...APP_CHILD,
    pid,
    name: `p${pid}`,
    exe: `/Applications/App.app/Contents/MacOS/p${pid}`,
    selection_key: `child-${pid}`,
    ...fields,
  };
}

/** A running application; its counts and pids follow its children unless given. */
export function runningApp(name: string, fields: Partial<RunningApp> = {}): RunningApp {
  const children = fields.children ?? [appChild(500, { is_main: true, name })];
  return {
    ...APP,
    bundle_path: `/Applications/${name}.app`,
    name,
    bundle_id: `com.example.${name.toLowerCase()}`,
    main_pid: children[0]?.pid ?? 0,
    all_pids: children.map((child) => child.pid),
    children,
    protected_process_count: children.filter((child) => child.protected).length,
    whitelisted_process_count: children.filter((child) => child.whitelisted).length,
    selection_key: `app-${name}`,
    ...fields,
  };
}
