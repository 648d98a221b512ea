// The settings and app info every screen reads, and the only writer of the
// settings: writes are chained one after another, the back-end's answer is
// taken over for the newest change only, and a failed write rolls back to
// the last settings the back-end confirmed.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { MotionConfig } from "motion/react";
import { ipcClient } from "../ipc/client";
import { normalizeError } from "../ipc/errors";
import type { AppInfo, CommandError, Settings, UiLanguage } from "../ipc/types";
import { i18n } from "../i18n/i18n";
import { resolveUiLanguage, systemLanguages } from "../i18n/languages";
import { DARK_QUERY, resolveTheme } from "./theme";
import { UpdatesProvider } from "../updates/UpdatesProvider";
import { AppContext, type AppContextValue } from "./useApp";

// Most screens take the hook from here, with the provider.
export { AppContext, useApp, type AppContextValue } from "./useApp";

export const TRAY_LANGUAGE_FAILED = "talvio: the tray menu keeps its old language";

interface Props {
  initialSettings: Settings;
  initialAppInfo: AppInfo;
  children?: ReactNode;
}

export function AppContextProvider({ initialSettings, initialAppInfo, children }: Props) {
  const [settings, setShown] = useState<Settings>(initialSettings);
  const [appInfo, setAppInfo] = useState<AppInfo>(initialAppInfo);
  const [settingsError, setSettingsError] = useState<CommandError | null>(null);

  // Plain values outside the render: each step reads and writes them at once.
  // The shown settings always equal `latest`.
  const latest = useRef<Settings>(initialSettings);
  const confirmed = useRef<Settings>(initialSettings);
  const chain = useRef<Promise<void>>(Promise.resolve());

  const showLatest = useCallback((next: Settings) => {
    latest.current = next;
    setShown(next);
  }, []);

  const updateSettings = useCallback(
    (patch: Partial<Settings>) => {
      const next: Settings = { ...latest.current, ...patch };
      showLatest(next);
      const step = chain.current.then(async () => {
        try {
          const answer = await ipcClient.setSettings(next);
          confirmed.current = answer;
          setSettingsError(null);
          // Identity, not contents: a newer change carries this one along.
          if (latest.current === next) showLatest(answer);
        } catch (failure) {
          setSettingsError(normalizeError(failure));
          if (latest.current === next) showLatest(confirmed.current);
        }
      });
      chain.current = step;
      return step;
    },
    [showLatest],
  );

  const setConsent = useCallback(
    async (consent: boolean | null) => {
      const answer = await ipcClient.setConsent(consent);
      const dataProcessingConsent = answer.dataProcessingConsent;
      confirmed.current = { ...confirmed.current, dataProcessingConsent };
      showLatest({ ...latest.current, dataProcessingConsent });
    },
    [showLatest],
  );

  const setShortcut = useCallback(
    async (accelerator: string | null) => {
      let info: AppInfo;
      try {
        info = await ipcClient.setShortcut(accelerator);
      } catch (failure) {
        // The label and registered state should show what the back-end now has.
        ipcClient.appInfo().then(setAppInfo, () => undefined);
        throw failure;
      }
      setAppInfo(info);
      const stored = await ipcClient.getSettings();
      const shortcut = stored.dictation.shortcut;
      confirmed.current = { ...confirmed.current, dictation: { ...confirmed.current.dictation, shortcut } };
      showLatest({ ...latest.current, dictation: { ...latest.current.dictation, shortcut } });
    },
    [showLatest],
  );

  const theme = settings.theme;
  useEffect(() => {
    const query = window.matchMedia(DARK_QUERY);
    const apply = () => {
      document.documentElement.setAttribute("data-theme", resolveTheme(theme, query.matches));
    };
    apply();
    query.addEventListener("change", apply);
    return () => query.removeEventListener("change", apply);
  }, [theme]);

  const uiLanguage = settings.uiLanguage;
  useEffect(() => {
    const language = resolveUiLanguage(uiLanguage, systemLanguages());
    document.documentElement.setAttribute("lang", language);
    void i18n.changeLanguage(language);
    ipcClient.uiLanguageApplied(language as UiLanguage).catch((failure: unknown) => {
      console.error(`${TRAY_LANGUAGE_FAILED}: ${normalizeError(failure).message}`);
    });
  }, [uiLanguage]);

  const value = useMemo<AppContextValue>(
    () => ({ settings, appInfo, updateSettings, setConsent, setShortcut, settingsError }),
    [settings, appInfo, updateSettings, setConsent, setShortcut, settingsError],
  );

  return (
    <AppContext.Provider value={value}>
      <UpdatesProvider>
        <MotionConfig reducedMotion="user">{children}</MotionConfig>
      </UpdatesProvider>
    </AppContext.Provider>
  );
}
