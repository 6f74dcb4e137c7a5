import type { TidoraIpc } from '../bridge';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** A stand-in for the shell's bridge: records calls, answers from a table, delivers events. */
export class FakeIpc implements TidoraIpc {
  calls: Call[] = [];
  callbacks = new Map<number, (message: unknown) => void>();
  private nextId = 1;
  answers: Record<string, (args: Record<string, unknown>) => unknown> = {};

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const answer = this.answers[cmd];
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

  /** Delivers an event to every listener registered for it. */
  emit(event: string, payload: unknown): void {
    for (const call of this.calls) {
      if (call.cmd === 'plugin:event|listen' && call.args.event === event) {
        this.callbacks.get(call.args.handler as number)?.({ event, id: 0, payload });
      }
    }
  }
}
