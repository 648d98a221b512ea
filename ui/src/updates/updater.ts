// The page's view of the shell's updater: a found update is a handle the
// shell keeps (with the bytes a download kept as a second handle) until the
// page closes it.
import { platform } from "../ipc/bridge";

export interface Update {
  readonly version: string;
  /** Fetches and keeps the update's bytes, releasing bytes kept before. */
  download(timeoutMs: number): Promise<void>;
  /** Installs the kept bytes; afterwards they are no longer kept. */
  install(): Promise<void>;
  /** Releases the kept bytes, then the update itself. */
  close(): Promise<void>;
}

interface FoundUpdate {
  rid: number;
  version: string;
}

class ShellUpdate implements Update {
  private bytesRid: number | undefined;
  constructor(
    private readonly rid: number,
    readonly version: string,
  ) {}

  async download(timeoutMs: number): Promise<void> {
    // The shell releases bytes an earlier download kept.
    this.bytesRid = (await platform.updaterDownload(this.rid, timeoutMs)) as number;
  }

  async install(): Promise<void> {
    const bytes = this.bytesRid;
    this.bytesRid = undefined;
    await platform.updaterInstall(this.rid, bytes);
  }

  async close(): Promise<void> {
    const bytes = this.bytesRid;
    this.bytesRid = undefined;
    if (bytes !== undefined) await platform.resourceClose(bytes).catch(() => undefined);
    await platform.resourceClose(this.rid);
  }
}

/** Null when there is no newer version. */
export async function checkForUpdate(timeoutMs: number): Promise<Update | null> {
  const found = (await platform.updaterCheck(timeoutMs)) as FoundUpdate | null;
  if (found === null || found === undefined) return null;
  return new ShellUpdate(found.rid, found.version);
}
