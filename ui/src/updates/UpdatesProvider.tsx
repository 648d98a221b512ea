// The update state machine: a silent check once a day (tested every hour),
// the user's own check, the download of a found update, and the advance
// operation the coordinator calls while the page is idle (install, then
// restart). `UpdatePhase` is what the provider acts on, `UpdateStatus` what
// the user sees.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useApp } from "../app/useApp";
import { platform } from "../ipc/bridge";
import { normalizeError } from "../ipc/errors";
import type { CommandError } from "../ipc/types";
import { checkForUpdate, type Update } from "./updater";

export const UPDATE_CHECK_INTERVAL_S = 86_400;
export const UPDATE_DUE_POLL_MS = 3_600_000;
export const UPDATE_CHECK_TIMEOUT_MS = 30_000;
export const UPDATE_DOWNLOAD_TIMEOUT_MS = 1_800_000;

export type UpdateStatus =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "upToDate" }
  | { kind: "failed"; message: string }
  | { kind: "downloading"; version: string }
  | { kind: "ready"; version: string }
  | { kind: "installing" }
  | { kind: "installed"; version: string }
  | { kind: "restartHeld"; version: string; error: CommandError }
  | { kind: "installFailed"; error: CommandError };

type UpdatePhase = "none" | "downloading" | "ready" | "installing" | "installed" | "restarting" | "held";

export interface UpdateHooks {
  /** True when the restart may go ahead now. */
  prepare: () => Promise<boolean>;
  /** Undoes what prepare did. */
  discard: () => Promise<void>;
}

export type AdvanceOutcome = "later" | "installed" | "failed" | "restarting" | "held";

export interface UpdatesValue {
  status: UpdateStatus;
  checkNow: () => void;
  advance: (hooks: UpdateHooks) => Promise<AdvanceOutcome>;
}

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

export function isUpdateDue(lastCheck: number | null, now: number): boolean {
  return lastCheck === null || lastCheck > now || now - lastCheck >= UPDATE_CHECK_INTERVAL_S;
}

const UpdatesContext = createContext<UpdatesValue | null>(null);
UpdatesContext.displayName = "UpdatesProvider";

export function useUpdates(): UpdatesValue {
  const value = useContext(UpdatesContext);
  if (!value) throw new Error("useUpdates must be used inside <UpdatesProvider>");
  return value;
}

async function undoQuietly(hooks: UpdateHooks): Promise<void> {
  try {
    await hooks.discard();
  } catch {
    // The restart mark and the draft only matter right before a restart.
  }
}

export function UpdatesProvider({ children }: { children?: ReactNode }) {
  const { settings, updateSettings } = useApp();
  const [status, setStatus] = useState<UpdateStatus>({ kind: "idle" });

  const handle = useRef<Update | null>(null);
  const phase = useRef<UpdatePhase>("none");
  const installedVersion = useRef("");
  const checkRunning = useRef(false);
  const lastCheck = useRef<number | null>(settings.lastUpdateCheck);

  // The inner last check follows the setting, also when a failed write
  // rolls it back.
  useEffect(() => {
    lastCheck.current = settings.lastUpdateCheck;
  }, [settings.lastUpdateCheck]);

  const updateSettingsRef = useRef(updateSettings);
  updateSettingsRef.current = updateSettings;

  const markCheckDone = useCallback(async () => {
    const now = nowSeconds();
    lastCheck.current = now;
    await updateSettingsRef.current({ lastUpdateCheck: now });
  }, []);

  const failUpdate = useCallback((error: CommandError) => {
    const held = handle.current;
    handle.current = null;
    phase.current = "none";
    if (held) void held.close().catch(() => undefined);
    setStatus({ kind: "installFailed", error });
  }, []);

  const checkSteps = useCallback(
    async (silent: boolean) => {
      if (!silent && phase.current === "none") setStatus({ kind: "checking" });
      let found: Update | null;
      try {
        found = await checkForUpdate(UPDATE_CHECK_TIMEOUT_MS);
      } catch (failure) {
        if (!silent && phase.current === "none") {
          setStatus({ kind: "failed", message: normalizeError(failure).message });
        }
        return;
      }
      if (phase.current !== "none") {
        // An update is already being handled; this one is not needed.
        if (found && found !== handle.current) void found.close().catch(() => undefined);
        await markCheckDone();
        return;
      }
      await markCheckDone();
      // Another check may have taken up an update while the time was being
      // written: only one update is handled at a time, so this one goes.
      if (phase.current !== "none") {
        if (found && found !== handle.current) void found.close().catch(() => undefined);
        return;
      }
      if (!found) {
        if (!silent) setStatus({ kind: "upToDate" });
        return;
      }
      handle.current = found;
      phase.current = "downloading";
      setStatus({ kind: "downloading", version: found.version });
      try {
        await found.download(UPDATE_DOWNLOAD_TIMEOUT_MS);
      } catch (failure) {
        failUpdate(normalizeError(failure));
        return;
      }
      phase.current = "ready";
      setStatus({ kind: "ready", version: found.version });
    },
    [failUpdate, markCheckDone],
  );

  const check = useCallback(
    async (silent: boolean) => {
      if (silent && checkRunning.current) return;
      checkRunning.current = true;
      try {
        await checkSteps(silent);
      } finally {
        checkRunning.current = false;
      }
    },
    [checkSteps],
  );

  const checkNow = useCallback(() => {
    void check(false);
  }, [check]);

  // The due poll: at start, then every hour.
  useEffect(() => {
    const poll = () => {
      if (isUpdateDue(lastCheck.current, nowSeconds())) void check(true);
    };
    poll();
    const timer = setInterval(poll, UPDATE_DUE_POLL_MS);
    return () => clearInterval(timer);
  }, [check]);

  const install = useCallback(
    async (update: Update, hooks: UpdateHooks): Promise<AdvanceOutcome> => {
      phase.current = "installing";
      let failure: unknown = null;
      try {
        const go = await hooks.prepare();
        if (!go) {
          await undoQuietly(hooks);
          phase.current = "ready";
          setStatus({ kind: "ready", version: update.version });
          return "later";
        }
        setStatus({ kind: "installing" });
        await update.install();
      } catch (e) {
        failure = e ?? "the installation failed";
      }
      if (failure !== null) {
        await undoQuietly(hooks);
        failUpdate(normalizeError(failure));
        return "failed";
      }
      // The restart is prepared again right before it happens.
      await undoQuietly(hooks);
      handle.current = null;
      phase.current = "installed";
      installedVersion.current = update.version;
      void update.close().catch(() => undefined);
      setStatus({ kind: "installed", version: update.version });
      return "installed";
    },
    [failUpdate],
  );

  const restart = useCallback(async (hooks: UpdateHooks): Promise<AdvanceOutcome> => {
    phase.current = "restarting";
    let failure: unknown = null;
    try {
      const go = await hooks.prepare();
      if (!go) {
        await undoQuietly(hooks);
        phase.current = "installed";
        setStatus({ kind: "installed", version: installedVersion.current });
        return "later";
      }
      await platform.relaunch();
    } catch (e) {
      failure = e ?? "the restart failed";
    }
    if (failure !== null) {
      await undoQuietly(hooks);
      phase.current = "held";
      setStatus({ kind: "restartHeld", version: installedVersion.current, error: normalizeError(failure) });
      return "held";
    }
    return "restarting";
  }, []);

  const advance = useCallback(
    async (hooks: UpdateHooks): Promise<AdvanceOutcome> => {
      if (phase.current === "ready" && handle.current) return install(handle.current, hooks);
      if (phase.current === "installed") return restart(hooks);
      return "later";
    },
    [install, restart],
  );

  const value = useMemo(() => ({ status, checkNow, advance }), [status, checkNow, advance]);
  return <UpdatesContext.Provider value={value}>{children}</UpdatesContext.Provider>;
}
