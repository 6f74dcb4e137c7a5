import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appVersion, downloadAndInstallUpdate, invoke, listen, type DownloadEvent } from './bridge';
import * as commands from './commands';
import { FakeIpc } from './testing/fakeIpc';

let ipc: FakeIpc;

beforeEach(() => {
  ipc = new FakeIpc();
  vi.stubGlobal('window', { __TIDORA_IPC__: ipc });
});
afterEach(() => vi.unstubAllGlobals());

describe('request builders', () => {
  it.each([
    [commands.cacheOperation('s', ['k']), ['type', 'snapshot_id', 'item_keys']],
    [commands.processOperation('s', ['k'], 'force'), ['type', 'snapshot_id', 'process_keys', 'mode']],
    [commands.appTerminateOperation('s', ['k'], 'force'), ['type', 'snapshot_id', 'app_keys', 'mode']],
    [commands.appGracefulQuitOperation('s', ['k']), ['type', 'snapshot_id', 'app_keys']],
    [
      commands.uninstallOperation('a', 'r', ['k'], ['x'], true),
      ['type', 'app_snapshot_id', 'residue_snapshot_id', 'app_keys', 'residue_keys', 'quit_running'],
    ],
    [commands.dockerOperation('s', 'prune', []), ['type', 'snapshot_id', 'action', 'target_keys']],
  ])('%j keeps its key order', (request, keys) => {
    expect(Object.keys(request)).toEqual(keys);
  });

  it('puts each argument under its own key', () => {
    expect(JSON.stringify(commands.uninstallOperation('app', 'res', ['a1', 'a2'], ['r1'], false))).toBe(
      '{"type":"uninstall","app_snapshot_id":"app","residue_snapshot_id":"res","app_keys":["a1","a2"],"residue_keys":["r1"],"quit_running":false}',
    );
    expect(commands.processOperation('snap', ['p'], 'graceful')).toEqual({
      type: 'process',
      snapshot_id: 'snap',
      process_keys: ['p'],
      mode: 'graceful',
    });
  });
});

describe('commands', () => {
  const request = commands.cacheOperation('s', ['k']);
  it.each([
    [() => commands.getBuildFlavor(), 'get_build_flavor', {}],
    [() => commands.getFdaStatus(), 'get_fda_status', {}],
    [() => commands.getSystemHealth(), 'get_system_health', {}],
    [() => commands.scanAll(), 'scan_all', {}],
    [() => commands.prepareOperation(request), 'prepare_operation', { request }],
    [() => commands.executeOperation('op1'), 'execute_operation', { operationId: 'op1' }],
    [() => commands.listAllProcesses(), 'list_all_processes', {}],
    [() => commands.listApplications(), 'list_applications', {}],
    [() => commands.dockerAvailable(), 'docker_available', {}],
    [() => commands.dockerInventory(), 'docker_inventory', {}],
    [() => commands.scanCache(), 'scan_cache', {}],
    [() => commands.listFolderAccess(), 'list_folder_access', {}],
    [() => commands.grantFolderAccess('npm', '选择文件夹'), 'grant_folder_access', { targetKey: 'npm', prompt: '选择文件夹' }],
    [() => commands.revokeFolderAccess('npm'), 'revoke_folder_access', { targetKey: 'npm' }],
    [() => commands.getHistory(), 'get_history', { limit: 200 }],
    [() => commands.getHistory(300), 'get_history', { limit: 300 }],
    [() => commands.getWhitelist(), 'get_whitelist', {}],
    [() => commands.addWhitelist('process', 'node'), 'add_whitelist', { kind: 'process', value: 'node', note: '' }],
    [() => commands.addWhitelist('path', '/p', 'n'), 'add_whitelist', { kind: 'path', value: '/p', note: 'n' }],
    [() => commands.removeWhitelist(7), 'remove_whitelist', { id: 7 }],
    [() => commands.scanInstalledApps(), 'scan_installed_apps', {}],
    [() => commands.scanAppResiduesBatch('snap', ['a']), 'scan_app_residues_batch', { appSnapshotId: 'snap', appKeys: ['a'] }],
    [() => commands.checkAppRunning('/Applications/X.app'), 'check_app_running', { bundlePath: '/Applications/X.app' }],
  ])('%#: sends %s', async (call, cmd, args) => {
    await call();
    expect(ipc.calls).toEqual([{ cmd, args }]);
  });

  it('passes the reply and the rejection through unchanged', async () => {
    const error = { code: 'selection_empty', message: '选择不能为空' };
    ipc.answers.get_build_flavor = () => 'mas';
    ipc.answers.prepare_operation = () => {
      throw error;
    };
    await expect(commands.getBuildFlavor()).resolves.toBe('mas');
    await expect(commands.prepareOperation(request)).rejects.toBe(error);
  });

  it('rejects with a text when the shell did not inject the bridge', async () => {
    vi.stubGlobal('window', {});
    await expect(invoke('scan_all')).rejects.toBe('native bridge unavailable');
  });
});

describe('events', () => {
  it('subscribes for any window and hands each payload to the handler', async () => {
    ipc.answers['plugin:event|listen'] = () => 11;
    const seen: unknown[] = [];
    const unlisten = await commands.onCacheScanProgress((p) => seen.push(p));
    expect(ipc.calls[0]).toMatchObject({ cmd: 'plugin:event|listen', args: { event: 'cache-scan-progress', target: { kind: 'Any' } } });
    const progress = { stage: 'scanStage.npmCache', state: 'done', item_count: 1, found_bytes: 5 };
    ipc.emit('cache-scan-progress', progress);
    expect(seen).toEqual([progress]);

    await unlisten();
    expect(ipc.calls.at(-1)).toEqual({ cmd: 'plugin:event|unlisten', args: { event: 'cache-scan-progress', eventId: 11 } });
    expect(ipc.callbacks.size).toBe(0);
    ipc.emit('cache-scan-progress', progress);
    expect(seen).toHaveLength(1);
  });

  it('forgets the callback when the subscription is refused', async () => {
    ipc.answers['plugin:event|listen'] = () => {
      throw 'event.listen not allowed';
    };
    await expect(listen('tray:scan', () => undefined)).rejects.toBe('event.listen not allowed');
    expect(ipc.callbacks.size).toBe(0);
  });

  it.each([
    ['onResidueScanProgress', 'residue-scan-progress'],
    ['onHealthUpdate', 'health:update'],
    ['onTrayScan', 'tray:scan'],
    ['onTrayOptimize', 'tray:optimize'],
  ] as const)('%s listens to %s', async (name, event) => {
    const handler = vi.fn();
    await commands[name](handler);
    ipc.emit(event, null);
    expect(handler).toHaveBeenCalledTimes(1);
  });
});

describe('platform services', () => {
  it('reads the version through the app service', async () => {
    ipc.answers['plugin:app|version'] = () => '1.0.1';
    await expect(appVersion()).resolves.toBe('1.0.1');
  });

  it('follows the download events until the install resolves', async () => {
    ipc.answers['plugin:updater|download_and_install'] = (args) => {
      const report = ipc.callbacks.get(args.onEvent as number)!;
      report({ kind: 'started', contentLength: 300 });
      report({ kind: 'progress', chunkLength: 100 });
      report({ kind: 'progress', chunkLength: 200 });
      report({ kind: 'finished' });
      return null;
    };
    const events: DownloadEvent[] = [];
    await downloadAndInstallUpdate((e) => events.push(e));
    expect(events.map((e) => e.kind)).toEqual(['started', 'progress', 'progress', 'finished']);
    expect(ipc.callbacks.size).toBe(0);
  });

  it('opens the Full Disk Access pane, or reports false when the opener fails', async () => {
    await expect(commands.openFullDiskAccessSettings()).resolves.toBe(true);
    expect(ipc.calls).toEqual([
      { cmd: 'plugin:opener|open_url', args: { url: 'x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles' } },
    ]);
    ipc.answers['plugin:opener|open_url'] = () => {
      throw 'not allowed';
    };
    await expect(commands.openFullDiskAccessSettings()).resolves.toBe(false);
  });
});
