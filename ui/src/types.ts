// Shapes of the core's replies and events as the page reads them.

/** [name, value] pairs, in the order the core built them. */
export type ParamPairs = Array<[string, string]>;

export interface SnapshotEnvelope<T> {
  snapshot_id: string;
  expires_at_ms: number;
  value: T;
}

export interface ScanProgress {
  stage: string;
  state: 'running' | 'done';
  item_count: number;
  found_bytes: number;
}

export interface SystemHealth {
  cpu_percent: number | null;
  memory_used_mb: number | null;
  memory_total_mb: number | null;
  memory_percent: number | null;
  disk_used_gb: number | null;
  disk_total_gb: number | null;
  disk_percent: number | null;
}

export type OperationKind =
  | 'cache'
  | 'process'
  | 'app_terminate'
  | 'app_graceful_quit'
  | 'uninstall'
  | 'docker';

export interface PrepareReply {
  operation_id: string;
  kind: OperationKind;
  expires_at_ms: number;
  item_count: number;
  estimated_bytes: number;
  summary_key: string;
  summary_params: ParamPairs;
}

export interface ExecutionResult<V = unknown> {
  kind: OperationKind;
  value: V;
}

export interface HistoryEntry {
  id: number;
  timestamp: string;
  operation: string;
  target: string;
  freed_bytes: number;
  success: boolean;
  detail: string;
  item_count: number;
  ok_count: number;
  fail_count: number;
  reason_code: string;
  deleted_bytes: number;
  trashed_bytes: number;
  reclaimed_bytes: number | null;
}

export interface WhitelistEntry {
  id: number;
  kind: string;
  value: string;
  added_at: string;
  note: string;
}

export interface FdaStatus {
  userCache: boolean;
  systemDirs: boolean;
  homeRedirected: boolean;
  flavor: string;
}

/** A row of the protected-process dialog. */
export interface ProtectedRow {
  name: string;
  pid: number;
  protected_reason_key?: string | null;
  protected_reason_params?: ParamPairs | null;
}
