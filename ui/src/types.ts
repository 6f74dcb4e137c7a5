// Shapes of the core's replies and events as the page reads them, key for key as the core writes
// them. A number the core writes as null when it is not finite (CPU, memory, health figures) is
// nullable here; so is every optional value the core writes as null. Pages import these and
// never declare a reply shape of their own.

/** [name, value] pairs, in the order the core built them. */
export type ParamPairs = Array<[string, string]>;

/**
 * A text key that the core sends for the page to translate ("process.reason.highCpu",
 * "opSummary.cache", …). Only known at run time, so it is a plain text to the type checker.
 */
export type CoreKey = string;

/** The core's error record; "params" is left out when it has none. */
export interface UserErrorJson {
  code: string;
  message: string;
  params?: ParamPairs;
}

export interface SnapshotEnvelope<T> {
  snapshot_id: string;
  expires_at_ms: number;
  value: T;
}

/** "cache-scan-progress" and "residue-scan-progress". */
export interface ScanProgress {
  stage: string;
  state: 'running' | 'done';
  item_count: number;
  found_bytes: number;
}

/** `get_system_health`, "health:update", and the health part of `scan_all`. */
export interface SystemHealth {
  cpu_percent: number | null;
  memory_used_mb: number | null;
  memory_total_mb: number | null;
  memory_percent: number | null;
  disk_used_gb: number | null;
  disk_total_gb: number | null;
  disk_percent: number | null;
}

// Processes ------------------------------------------------------------------------------------

export type ProcessKind = 'zombie' | 'idle' | 'hog' | 'dev' | 'system' | 'foreground';
export type ProcessRisk = 'safe' | 'low' | 'dev' | 'hidden';

/** One row of `scan_all`. */
export interface ProcessRow {
  pid: number;
  name: string;
  exe: string;
  start_time: number;
  cpu_percent: number | null;
  memory_mb: number | null;
  kind: ProcessKind;
  risk: ProcessRisk;
  default_select: boolean;
  reason_key: CoreKey;
  reason_params: ParamPairs;
  ports: number[];
  icon_base64: string | null;
  selection_key: string;
  protected: boolean;
  protected_reason_key: CoreKey | null;
  protected_reason_params: ParamPairs;
  whitelisted: boolean;
}

/** The "value" of `scan_all`. */
export interface FullScan {
  health: SystemHealth;
  processes: ProcessRow[];
  scanned_at_ms: number;
}

/** One entry of `list_all_processes`. */
export interface ProcessListEntry {
  pid: number;
  parent_pid: number | null;
  name: string;
  name_key: CoreKey | null;
  full_name: string;
  exe: string;
  start_time: number;
  cpu_percent: number | null;
  memory_mb: number | null;
  uptime_secs: number;
  status_key: CoreKey;
  ports: number[];
  icon_base64: string | null;
  protected: boolean;
  protected_reason_key: CoreKey | null;
  protected_reason_params: ParamPairs;
  whitelisted: boolean;
  selection_key: string;
}

// Running and installed applications -----------------------------------------------------------

/** One process of a running application's tree. */
export interface RunningAppChild {
  pid: number;
  parent_pid: number | null;
  name: string;
  exe: string;
  start_time: number;
  memory_mb: number | null;
  cpu_percent: number | null;
  ports: number[];
  is_main: boolean;
  depth: number;
  protected: boolean;
  protected_reason_key: CoreKey | null;
  protected_reason_params: ParamPairs;
  whitelisted: boolean;
  selection_key: string;
}

/** One entry of `list_applications`. */
export interface RunningApp {
  bundle_path: string;
  name: string;
  bundle_id: string;
  icon_base64: string | null;
  main_pid: number;
  all_pids: number[];
  children: RunningAppChild[];
  memory_mb: number | null;
  cpu_percent: number | null;
  uptime_secs: number;
  ports: number[];
  is_system: boolean;
  protected_process_count: number;
  whitelisted_process_count: number;
  selection_key: string;
}

/** One entry of `scan_installed_apps`. */
export interface InstalledApp {
  bundle_path: string;
  name: string;
  /** Empty when the bundle has none. */
  bundle_id: string;
  icon_base64: string | null;
  bundle_size_bytes: number;
  is_system: boolean;
  is_running: boolean;
  estimated_residue_bytes: number;
  selection_key: string;
}

export interface ResidueItem {
  path: string;
  category: string;
  size_bytes: number;
  is_dev_tool: boolean;
  selected: boolean;
  selection_key: string;
}

export interface AppResidue {
  bundle_id: string;
  app_name: string;
  items: ResidueItem[];
  total_bytes: number;
  scan_complete: boolean;
}

/** One entry of the `scan_app_residues_batch` reply, per selected application. */
export interface ResidueBatchEntry {
  app_key: string;
  residue: AppResidue;
}

// Caches ---------------------------------------------------------------------------------------

export type CacheSafety = 'safe' | 'low' | 'medium';

/** One item of `scan_cache`. "category" is one of the catalogue's ("npm", …, "system"). */
export interface CacheItem {
  selection_key: string;
  id: string;
  category: string;
  label_key: CoreKey;
  label_params: ParamPairs;
  description_key: CoreKey;
  description_params: ParamPairs;
  path: string | null;
  size_bytes: number;
  safety: CacheSafety;
  default_select: boolean;
  recover_hint: string;
}

/** The "value" of `scan_cache`. */
export interface CacheScan {
  items: CacheItem[];
  total_bytes: number;
  scanned_at_ms: number;
}

// Docker ---------------------------------------------------------------------------------------

export interface DockerImage {
  id: string;
  repository: string;
  tag: string;
  size_bytes: number;
  created: string;
  dangling: boolean;
  in_use: boolean;
  selection_key: string;
}

export interface DockerContainer {
  id: string;
  name: string;
  image: string;
  status: string;
  running: boolean;
  size_bytes: number;
  created: string;
  selection_key: string;
}

export interface DockerVolume {
  name: string;
  driver: string;
  size_bytes: number;
  in_use: boolean;
  selection_key: string;
}

export interface DockerBuilderUsage {
  total_bytes: number;
  reclaimable_bytes: number;
}

/** The "value" of `docker_inventory`. */
export interface DockerInventory {
  daemon_running: boolean;
  images: DockerImage[];
  containers: DockerContainer[];
  volumes: DockerVolume[];
  builder: DockerBuilderUsage;
  reclaimable_bytes: number;
}

// Folder access --------------------------------------------------------------------------------

/** One row of `list_folder_access`. */
export interface FolderAccessStatus {
  key: string;
  relativePath: string;
  reasonKey: CoreKey;
  granted: boolean;
  grantedPath: string | null;
}

export interface FdaStatus {
  userCache: boolean;
  systemDirs: boolean;
  homeRedirected: boolean;
  flavor: string;
}

// Operations -----------------------------------------------------------------------------------

export type OperationKind = 'cache' | 'process' | 'app_terminate' | 'app_graceful_quit' | 'uninstall' | 'docker';

/** The reply of `prepare_operation`. */
export interface PrepareReply {
  operation_id: string;
  kind: OperationKind;
  expires_at_ms: number;
  item_count: number;
  estimated_bytes: number;
  summary_key: CoreKey;
  summary_params: ParamPairs;
}

/** One planned cache item after the clean-up, in plan order. */
export interface CacheItemReport {
  id: string;
  label_key: CoreKey;
  label_params: ParamPairs;
  success: boolean;
  deleted_bytes: number;
  duration_ms: number;
  error: UserErrorJson | null;
}

export interface CacheCleanSummary {
  reports: CacheItemReport[];
  deleted_bytes: number;
  /** null when the freed space could not be measured. */
  reclaimed_bytes: number | null;
  success_count: number;
  fail_count: number;
}

export interface TerminationDetail {
  pid: number;
  name: string;
  success: boolean;
  /** The outcome of this target; present on success too ("kill_terminated"). */
  message: UserErrorJson;
}

/** The result of a process or application-tree termination. */
export interface TerminationReport {
  killed: number[];
  failed: number[];
  details: TerminationDetail[];
}

export interface QuitResult {
  app_name: string;
  bundle_id: string;
  quit_error: UserErrorJson | null;
}

export interface TrashPathResult {
  path: string;
  success: boolean;
  error: UserErrorJson | null;
  size_bytes: number;
}

export interface UninstallResult {
  app_name: string;
  bundle_id: string;
  trashed_bytes: number;
  reclaimed_bytes: number | null;
  moved_count: number;
  failed_count: number;
  details: TrashPathResult[];
  quit_error: UserErrorJson | null;
}

export interface DockerResult {
  /** The action's label as the core writes it ("删除镜像", …, "清理 Docker"). */
  action: string;
  succeeded: string[];
  /** [name, message] of each removal that failed. */
  failed: Array<[string, string]>;
  /** The standard output of a prune; empty for removals. */
  output: string;
  reclaimed_bytes: number | null;
}

/** The reply of `execute_operation`: the kind decides the value. */
export type ExecutionResult =
  | { kind: 'cache'; value: CacheCleanSummary }
  | { kind: 'process'; value: TerminationReport }
  | { kind: 'app_terminate'; value: TerminationReport }
  | { kind: 'app_graceful_quit'; value: QuitResult[] }
  | { kind: 'uninstall'; value: UninstallResult[] }
  | { kind: 'docker'; value: DockerResult };

// History and whitelist ------------------------------------------------------------------------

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

/** A row of the protected-process dialog. */
export interface ProtectedRow {
  name: string;
  pid: number;
  protected_reason_key?: CoreKey | null;
  protected_reason_params?: ParamPairs | null;
}
