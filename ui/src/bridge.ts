// The page side of the native bridge. The desktop shell injects one object,
// `window.__TIDORA_IPC__`, before any page script runs; everything the page asks of the
// core or of the platform goes through it.
//
// Contract with the shell:
// - `invoke(cmd, args)` resolves with the reply of the command. It rejects with either a
//   plain text (the shell refused the call before a body ran: unknown name, bad argument)
//   or the core's error object {code, message, params?}.
// - `register(fn)` keeps a function that the shell may call later and returns its id;
//   `unregister(id)` forgets it. Events and download progress arrive through such callbacks.
// - An event subscription is the command "plugin:event|listen" with
//   {event, target: {kind: "Any"}, handler: <callback id>}; it resolves with an event id.
//   Each delivery calls the callback with {event, id, payload}. "plugin:event|unlisten"
//   with {event, eventId} ends it.
// - "plugin:updater|download_and_install" takes {onEvent: <callback id>} and calls the
//   callback with the `DownloadEvent` values below, in order: one "started", any number
//   of "progress", one "finished"; then the call resolves.

export interface TidoraIpc {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  register(fn: (message: unknown) => void): number;
  unregister(id: number): void;
}

declare global {
  interface Window {
    __TIDORA_IPC__?: TidoraIpc;
  }
}

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => Promise<void>;

function ipc(): TidoraIpc {
  const bridge = typeof window === 'undefined' ? undefined : window.__TIDORA_IPC__;
  if (!bridge) throw 'native bridge unavailable';
  return bridge;
}

export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await ipc().invoke(cmd, args)) as T;
}

export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = ipc();
  const handlerId = bridge.register((message) => handler((message as EventMessage<T>).payload));
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: handlerId,
    });
  } catch (err) {
    bridge.unregister(handlerId);
    throw err;
  }
  return async () => {
    bridge.unregister(handlerId);
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}

// Platform services the page may call (the window's permission set).

export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

export function isAutostartEnabled(): Promise<boolean> {
  return invoke<boolean>('plugin:autostart|is_enabled');
}

export function enableAutostart(): Promise<void> {
  return invoke<void>('plugin:autostart|enable');
}

export function disableAutostart(): Promise<void> {
  return invoke<void>('plugin:autostart|disable');
}

export function isNotificationPermissionGranted(): Promise<boolean> {
  return invoke<boolean>('plugin:notification|is_permission_granted');
}

/** Resolves with "granted", "denied" or "default". */
export function requestNotificationPermission(): Promise<string> {
  return invoke<string>('plugin:notification|request_permission');
}

export function sendNotification(title: string, body: string): Promise<void> {
  return invoke<void>('plugin:notification|notify', { options: { title, body } });
}

export function restartApp(): Promise<void> {
  return invoke<void>('plugin:process|restart');
}

export function startDragging(): Promise<void> {
  return invoke<void>('plugin:window|start_dragging');
}

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date: string | null;
  notes: string | null;
}

export type DownloadEvent =
  | { kind: 'started'; contentLength: number | null }
  | { kind: 'progress'; chunkLength: number }
  | { kind: 'finished' };

/** Resolves with the update that the manifest offers, or null when this version is current. */
export function checkForUpdate(): Promise<UpdateInfo | null> {
  return invoke<UpdateInfo | null>('plugin:updater|check');
}

export async function downloadAndInstallUpdate(onEvent: (event: DownloadEvent) => void): Promise<void> {
  const bridge = ipc();
  const id = bridge.register((message) => onEvent(message as DownloadEvent));
  try {
    await invoke('plugin:updater|download_and_install', { onEvent: id });
  } finally {
    bridge.unregister(id);
  }
}
