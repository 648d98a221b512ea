// A stand-in for the desktop shell's page-side object, for unit tests.
// Commands answer through handlers; unknown commands are refused with a plain
// text, as the shell refuses them.
import type { BridgeDragEvent, TalvioBridge } from "../../src/ipc/bridge";
import { resetBridgeWait } from "../../src/ipc/bridge";

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge {
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  readonly handlers = new Map<string, Handler>();
  readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  readonly dragHandlers = new Set<(e: BridgeDragEvent) => void>();
  /** When set, listen() waits for this before it registers. */
  listenGate: Promise<void> | null = null;
  /** Events whose registration the fake refuses. */
  readonly refusedEvents = new Set<string>();
  unlistenCalls = 0;
  clipboard: string[] = [];
  relaunches = 0;
  /** The framework operations called, by name, in order. */
  readonly operations: { name: string; args: Record<string, unknown> }[] = [];
  /** Answers of the granted operations by name; unset ones answer null (the updater's fail). */
  readonly operationHandlers = new Map<string, Handler>();

  onOperation(name: string, handler: Handler): this {
    this.operationHandlers.set(name, handler);
    return this;
  }

  private async operate(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.operations.push({ name, args });
    const h = this.operationHandlers.get(name);
    // Without a handler the updater fails, so a silent check stays silent.
    if (!h && name.startsWith("updater.")) throw `${name} is not available`;
    return h ? await h(args) : null;
  }

  operationsOf(name: string) {
    return this.operations.filter((o) => o.name === name);
  }

  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  callsOf(command: string) {
    return this.calls.filter((c) => c.command === command);
  }

  emit(event: string, payload?: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  drag(e: BridgeDragEvent): void {
    for (const h of [...this.dragHandlers]) h(e);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  readonly api: TalvioBridge = {
    invoke: async (command, args) => {
      this.calls.push({ command, args });
      const h = this.handlers.get(command);
      if (!h) throw `unknown command ${command}`;
      return await h(args);
    },
    listen: async (event, handler) => {
      if (this.listenGate) await this.listenGate;
      if (this.refusedEvents.has(event)) throw `event ${event} is not granted`;
      let set = this.listeners.get(event);
      if (!set) this.listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        this.unlistenCalls++;
        set.delete(handler);
      };
    },
    onFileDrag: (handler) => {
      this.dragHandlers.add(handler);
      return () => {
        this.dragHandlers.delete(handler);
      };
    },
    window: {
      minimize: async () => undefined,
      startDragging: async () => undefined,
      toggleMaximize: async () => undefined,
    },
    clipboard: {
      writeText: async (text) => {
        this.clipboard.push(text);
      },
    },
    autostart: {
      isEnabled: async () => false,
      enable: async () => undefined,
      disable: async () => undefined,
    },
    process: {
      relaunch: async () => {
        this.relaunches++;
        return this.operate("process.relaunch", {});
      },
    },
    updater: {
      check: (args) => this.operate("updater.check", args),
      download: (args) => this.operate("updater.download", args),
      install: (args) => this.operate("updater.install", args),
    },
    resources: { close: (args) => this.operate("resources.close", args) },
  };

  install(): this {
    resetBridgeWait();
    window.__talvio = this.api;
    return this;
  }
}

export function uninstallBridge(): void {
  delete window.__talvio;
  resetBridgeWait();
}
