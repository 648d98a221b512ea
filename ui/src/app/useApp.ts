// The context that carries the settings and app info to every screen, apart
// from its provider (AppContext.tsx): the providers the provider renders
// read it too, and would otherwise import the file that imports them.
import { createContext, useContext } from "react";
import type { AppInfo, CommandError, Settings } from "../ipc/types";

export interface AppContextValue {
  settings: Settings;
  appInfo: AppInfo;
  updateSettings: (patch: Partial<Settings>) => Promise<void>;
  setConsent: (consent: boolean | null) => Promise<void>;
  setShortcut: (accelerator: string | null) => Promise<void>;
  settingsError: CommandError | null;
}

export const AppContext = createContext<AppContextValue | null>(null);
AppContext.displayName = "AppContext";

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (value === null) throw new Error("useApp must be used inside <AppContext>");
  return value;
}
