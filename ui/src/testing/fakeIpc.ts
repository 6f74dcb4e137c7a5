import type { TidoraIpc } from '../bridge';
import type { SnapshotEnvelope } from '../types';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (err: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/** A snapshot envelope as the scans answer, valid for ten minutes. */
export function envelope<T>(value: T, snapshotId = 'f'.repeat(64)): SnapshotEnvelope<T> {
  return { snapshot_id: snapshotId, expires_at_ms: Date.now() + 600_000, value };
}

type Answer = (args: Record<string, unknown>) => unknown;

/**
 * A stand-in for the shell's bridge: records calls, answers from a table, delivers events.
 * One-shot answers (`queue`, `defer`) are used before the table, in order; a command without
 * any answer resolves with null. An answer that throws rejects the call with what it threw.
 */
export class FakeIpc implements TidoraIpc {
  calls: Call[] = [];
  callbacks = new Map<number, (message: unknown) => void>();
  private nextId = 1;
  answers: Record<string, Answer> = {};
  private queues = new Map<string, Answer[]>();

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const answer = this.queues.get(cmd)?.shift() ?? this.answers[cmd];
    if (!answer) return Promise.resolve(null);
    try {
      return Promise.resolve(answer(args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  register(fn: (message: unknown) => void): number {
    const id = this.nextId++;
    this.callbacks.set(id, fn);
    return id;
  }

  unregister(id: number): void {
    this.callbacks.delete(id);
  }

  /** One-shot answers for the next calls of cmd, in order. */
  queue(cmd: string, ...answers: Answer[]): void {
    this.queues.set(cmd, [...(this.queues.get(cmd) ?? []), ...answers]);
  }

  /** The next call of cmd waits until the test resolves or rejects the returned reply. */
  defer<T = unknown>(cmd: string): Deferred<T> {
    const reply = deferred<T>();
    this.queue(cmd, () => reply.promise);
    return reply;
  }

  /** The arguments of every call of cmd so far. */
  argsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  /** Subscriptions (listen) and their ends (unlisten) for one event. */
  subscriptions(event: string): { listened: number; unlistened: number } {
    const of = (cmd: string) => this.calls.filter((call) => call.cmd === cmd && call.args.event === event).length;
    return { listened: of('plugin:event|listen'), unlistened: of('plugin:event|unlisten') };
  }

  /** Delivers an event to every listener registered for it. */
  emit(event: string, payload: unknown): void {
    for (const call of this.calls) {
      if (call.cmd === 'plugin:event|listen' && call.args.event === event) {
        this.callbacks.get(call.args.handler as number)?.({ event, id: 0, payload });
      }
    }
  }
}
