// One thin function per core command, the event subscriptions and the builders of the
// requests that `prepare_operation` takes. Each command resolves with the core's reply or
// rejects with what the bridge rejected with (see toCommandError).
import { invoke, listen, type Unlisten } from './bridge';
import type {
  CacheScan,
  DockerInventory,
  ExecutionResult,
  FdaStatus,
  FolderAccessStatus,
  FullScan,
  HistoryEntry,
  InstalledApp,
  PrepareReply,
  ProcessListEntry,
  ResidueBatchEntry,
  RunningApp,
  ScanProgress,
  SnapshotEnvelope,
  SystemHealth,
  WhitelistEntry,
} from './types';

export type TerminationMode = 'graceful' | 'force';
export type DockerAction = 'remove_image' | 'remove_container' | 'remove_volume' | 'prune';
export type WhitelistKind = 'process' | 'path';

// Key order matters: the core reads the request in this order.
export type PrepareOperationRequest =
  | { type: 'cache'; snapshot_id: string; item_keys: string[] }
  | { type: 'process'; snapshot_id: string; process_keys: string[]; mode: TerminationMode }
  | { type: 'app_terminate'; snapshot_id: string; app_keys: string[]; mode: TerminationMode }
  | { type: 'app_graceful_quit'; snapshot_id: string; app_keys: string[] }
  | {
      type: 'uninstall';
      app_snapshot_id: string;
      residue_snapshot_id: string;
      app_keys: string[];
      residue_keys: string[];
      quit_running: boolean;
    }
  | { type: 'docker'; snapshot_id: string; action: DockerAction; target_keys: string[] };

export function cacheOperation(snapshotId: string, itemKeys: string[]): PrepareOperationRequest {
  return { type: 'cache', snapshot_id: snapshotId, item_keys: itemKeys };
}

export function processOperation(
  snapshotId: string,
  processKeys: string[],
  mode: TerminationMode,
): PrepareOperationRequest {
  return { type: 'process', snapshot_id: snapshotId, process_keys: processKeys, mode };
}

export function appTerminateOperation(
  snapshotId: string,
  appKeys: string[],
  mode: TerminationMode,
): PrepareOperationRequest {
  return { type: 'app_terminate', snapshot_id: snapshotId, app_keys: appKeys, mode };
}

export function appGracefulQuitOperation(snapshotId: string, appKeys: string[]): PrepareOperationRequest {
  return { type: 'app_graceful_quit', snapshot_id: snapshotId, app_keys: appKeys };
}

export function uninstallOperation(
  appSnapshotId: string,
  residueSnapshotId: string,
  appKeys: string[],
  residueKeys: string[],
  quitRunning: boolean,
): PrepareOperationRequest {
  return {
    type: 'uninstall',
    app_snapshot_id: appSnapshotId,
    residue_snapshot_id: residueSnapshotId,
    app_keys: appKeys,
    residue_keys: residueKeys,
    quit_running: quitRunning,
  };
}

export function dockerOperation(
  snapshotId: string,
  action: DockerAction,
  targetKeys: string[],
): PrepareOperationRequest {
  return { type: 'docker', snapshot_id: snapshotId, action, target_keys: targetKeys };
}

// Commands, each typed with the reply the core writes (types.ts).

export const getBuildFlavor = () => invoke<string>('get_build_flavor');
export const getFdaStatus = () => invoke<FdaStatus>('get_fda_status');
export const getSystemHealth = () => invoke<SystemHealth>('get_system_health');
export const scanAll = () => invoke<SnapshotEnvelope<FullScan>>('scan_all');
export const prepareOperation = (request: PrepareOperationRequest) =>
  invoke<PrepareReply>('prepare_operation', { request });
export const executeOperation = (operationId: string) => invoke<ExecutionResult>('execute_operation', { operationId });
export const listAllProcesses = () => invoke<SnapshotEnvelope<ProcessListEntry[]>>('list_all_processes');
export const listApplications = () => invoke<SnapshotEnvelope<RunningApp[]>>('list_applications');
export const dockerAvailable = () => invoke<boolean>('docker_available');
export const dockerInventory = () => invoke<SnapshotEnvelope<DockerInventory>>('docker_inventory');
export const scanCache = () => invoke<SnapshotEnvelope<CacheScan>>('scan_cache');
export const listFolderAccess = () => invoke<FolderAccessStatus[]>('list_folder_access');
export const grantFolderAccess = (targetKey: string, prompt: string) =>
  invoke<boolean>('grant_folder_access', { targetKey, prompt });
export const revokeFolderAccess = (targetKey: string) => invoke<null>('revoke_folder_access', { targetKey });
export const getHistory = (limit = 200) => invoke<HistoryEntry[]>('get_history', { limit });
export const getWhitelist = () => invoke<WhitelistEntry[]>('get_whitelist');
export const addWhitelist = (kind: WhitelistKind, value: string, note = '') =>
  invoke<null>('add_whitelist', { kind, value, note });
export const removeWhitelist = (id: number) => invoke<null>('remove_whitelist', { id });
export const scanInstalledApps = () => invoke<SnapshotEnvelope<InstalledApp[]>>('scan_installed_apps');
export const scanAppResiduesBatch = (appSnapshotId: string, appKeys: string[]) =>
  invoke<SnapshotEnvelope<ResidueBatchEntry[]>>('scan_app_residues_batch', { appSnapshotId, appKeys });
export const checkAppRunning = (bundlePath: string) => invoke<boolean>('check_app_running', { bundlePath });

// Events. Each subscription resolves with the function that ends it.

export const onCacheScanProgress = (handler: (progress: ScanProgress) => void): Promise<Unlisten> =>
  listen<ScanProgress>('cache-scan-progress', handler);
export const onResidueScanProgress = (handler: (progress: ScanProgress) => void): Promise<Unlisten> =>
  listen<ScanProgress>('residue-scan-progress', handler);
export const onHealthUpdate = (handler: (health: SystemHealth) => void): Promise<Unlisten> =>
  listen<SystemHealth>('health:update', handler);
export const onTrayScan = (handler: () => void): Promise<Unlisten> => listen<null>('tray:scan', () => handler());
export const onTrayOptimize = (handler: () => void): Promise<Unlisten> =>
  listen<null>('tray:optimize', () => handler());

export const FULL_DISK_ACCESS_URL = 'x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles';

/** Opens the Full Disk Access pane; false when the opener refused or failed. */
export async function openFullDiskAccessSettings(): Promise<boolean> {
  try {
    // The opener is loaded on first use only.
    const { openUrl } = await import('./opener');
    await openUrl(FULL_DISK_ACCESS_URL);
    return true;
  } catch {
    return false;
  }
}
