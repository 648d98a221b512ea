// The one place that knows the desktop shell's page-side object,
// `window.__talvio`. Everything else reaches the back-end through ipcClient
// and the few granted platform operations below.
import { wellFormedText } from "./wellFormed";

export interface BridgeDragEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths: string[];
}

export interface TalvioBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  onFileDrag(handler: (e: BridgeDragEvent) => void): () => void;
  window: {
    minimize(): Promise<unknown>;
    startDragging(): Promise<unknown>;
    toggleMaximize(): Promise<unknown>;
  };
  clipboard: { writeText(text: string): Promise<unknown> };
  autostart: {
    isEnabled(): Promise<boolean>;
    enable(): Promise<unknown>;
    disable(): Promise<unknown>;
  };
  process: { relaunch(): Promise<unknown> };
  updater: {
    check(args: { timeout?: number; headers?: Record<string, string> }): Promise<unknown>;
    download(args: { rid: number; timeout?: number; headers?: Record<string, string>; onEvent?: string }): Promise<unknown>;
    install(args: { rid: number; bytesRid?: number }): Promise<unknown>;
  };
  resources: { close(args: { rid: number }): Promise<unknown> };
}

declare global {
  interface Window {
    __talvio?: TalvioBridge;
  }
}

/** Refusal text when the shell never provided its bridge. */
export const NO_BRIDGE = "the desktop bridge is not available";

// The shell injects the bridge when the document is created, so it is
// normally there before this script runs; allow it a short while otherwise.
const WAIT_MS = 3000;
const POLL_MS = 10;

let pending: Promise<TalvioBridge> | null = null;

export function bridge(): Promise<TalvioBridge> {
  const present = window.__talvio;
  if (present) return Promise.resolve(present);
  if (!pending) {
    pending = new Promise<TalvioBridge>((resolve, reject) => {
      const started = Date.now();
      const poll = () => {
        const b = typeof window === "undefined" ? undefined : window.__talvio;
        if (b) {
          resolve(b);
        } else if (typeof window === "undefined" || Date.now() - started >= WAIT_MS) {
          pending = null;
          reject(NO_BRIDGE);
        } else {
          setTimeout(poll, POLL_MS);
        }
      };
      poll();
    });
  }
  return pending;
}

/** Forget a bridge that is still being waited for (tests install a new one). */
export function resetBridgeWait(): void {
  pending = null;
}

/** The desktop framework's own operations that the page may call. */
export const platform = {
  minimizeWindow: async () => {
    await (await bridge()).window.minimize();
  },
  startDragging: async () => {
    await (await bridge()).window.startDragging();
  },
  toggleMaximize: async () => {
    await (await bridge()).window.toggleMaximize();
  },
  // The text crosses as JSON like a command's arguments.
  writeClipboardText: async (text: string) => {
    await (await bridge()).clipboard.writeText(wellFormedText(text));
  },
  autostartIsEnabled: async () => (await bridge()).autostart.isEnabled(),
  autostartEnable: async () => {
    await (await bridge()).autostart.enable();
  },
  autostartDisable: async () => {
    await (await bridge()).autostart.disable();
  },
  relaunch: async () => {
    await (await bridge()).process.relaunch();
  },
  updaterCheck: async (timeout: number) => (await bridge()).updater.check({ timeout, headers: {} }),
  updaterDownload: async (rid: number, timeout: number) =>
    (await bridge()).updater.download({ rid, timeout, headers: {}, onEvent: "" }),
  updaterInstall: async (rid: number, bytesRid: number | undefined) => {
    await (await bridge()).updater.install(bytesRid === undefined ? { rid } : { rid, bytesRid });
  },
  resourceClose: async (rid: number) => {
    await (await bridge()).resources.close({ rid });
  },
};
