// Replies for the Cache page's tests, shaped as the core writes them.
import type {
  CacheCleanSummary,
  CacheItem,
  CacheItemReport,
  CacheSafety,
  DockerInventory,
  FolderAccessStatus,
  PrepareReply,
} from '../../types';

export const MB = 1024 * 1024;

export function cacheItem(id: string, category: string, safety: CacheSafety, size: number, more: Partial<CacheItem> = {}): CacheItem {
  return {
    selection_key: `key-${id}`,
    id,
    category,
    label_key: 'cache.item.npmCache',
    label_params: [],
    description_key: 'cache.desc.npmCache',
    description_params: [],
    path: `~/${id}`,
    size_bytes: size,
    safety,
    default_select: safety === 'safe',
    recover_hint: '',
    ...more,
  };
}

export function cacheScan(items: CacheItem[]) {
  return { items, total_bytes: items.reduce((sum, item) => sum + item.size_bytes, 0), scanned_at_ms: 1 };
}

export function prepareReply(more: Partial<PrepareReply> = {}): PrepareReply {
  return {
    operation_id: 'o'.repeat(64),
    kind: 'cache',
    expires_at_ms: Date.now() + 600_000,
    item_count: 1,
    estimated_bytes: MB,
    summary_key: 'opSummary.cache',
    summary_params: [
      ['count', '1'],
      ['size', '1.0 MB'],
    ],
    ...more,
  };
}

export function report(id: string, success: boolean, more: Partial<CacheItemReport> = {}): CacheItemReport {
  return {
    id,
    label_key: 'cache.item.appCache',
    label_params: [['app', id]],
    success,
    deleted_bytes: success ? MB : 0,
    duration_ms: 850,
    error: success ? null : { code: 'delete_failed', message: '删除失败', params: [['reason', 'busy']] },
    ...more,
  };
}

export function summary(reports: CacheItemReport[], reclaimed: number | null): CacheCleanSummary {
  const ok = reports.filter((r) => r.success).length;
  return {
    reports,
    deleted_bytes: reports.reduce((sum, r) => sum + r.deleted_bytes, 0),
    reclaimed_bytes: reclaimed,
    success_count: ok,
    fail_count: reports.length - ok,
  };
}

export function dockerInventory(more: Partial<DockerInventory> = {}): DockerInventory {
  return {
    daemon_running: true,
    images: [
      {
        id: 'aaaaaaaaaaaa',
        repository: '<none>',
        tag: '<none>',
        size_bytes: 100 * MB,
        created: '2024-01-01 00:00:00 +0000 UTC',
        dangling: true,
        in_use: false,
        selection_key: 'img-1',
      },
      {
        id: 'bbbbbbbbbbbb',
        repository: 'example/app',
        tag: 'latest',
        size_bytes: 200 * MB,
        created: '2024-02-01 00:00:00 +0000 UTC',
        dangling: false,
        in_use: true,
        selection_key: 'img-2',
      },
    ],
    containers: [
      {
        id: 'cccccccccccc',
        name: 'web',
        image: 'example/app:latest',
        status: 'Up 2 hours',
        running: true,
        size_bytes: 0,
        created: '2024-02-02',
        selection_key: 'ctr-1',
      },
      {
        id: 'dddddddddddd',
        name: 'old-job',
        image: 'example/app:latest',
        status: 'Exited (0) 3 days ago',
        running: false,
        size_bytes: 5 * MB,
        created: '2024-01-02',
        selection_key: 'ctr-2',
      },
    ],
    volumes: [
      { name: 'data', driver: 'local', size_bytes: 0, in_use: true, selection_key: 'vol-1' },
      { name: 'scratch', driver: 'local', size_bytes: 0, in_use: false, selection_key: 'vol-2' },
    ],
    builder: { total_bytes: 2048 * MB, reclaimable_bytes: 1024 * MB },
    reclaimable_bytes: 1129 * MB,
    ...more,
  };
}

export const STOPPED_DOCKER: DockerInventory = {
  daemon_running: false,
  images: [],
  containers: [],
  volumes: [],
  builder: { total_bytes: 0, reclaimable_bytes: 0 },
  reclaimable_bytes: 0,
};

export function folderRows(granted: Record<string, string | null> = {}): FolderAccessStatus[] {
  return [
    ['user_caches', 'Library/Caches', 'access.target.userCaches'],
    ['user_logs', 'Library/Logs', 'access.target.userLogs'],
    ['xcode', 'Library/Developer', 'access.target.xcode'],
    ['npm', '.npm', 'access.target.npm'],
    ['cargo', '.cargo', 'access.target.cargo'],
    ['trash', '.Trash', 'access.target.trash'],
  ].map(([key, relativePath, reasonKey]) => ({
    key,
    relativePath,
    reasonKey,
    granted: key in granted,
    grantedPath: granted[key] ?? null,
  }));
}
