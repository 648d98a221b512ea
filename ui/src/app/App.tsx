// The root: loads the settings and the app info together, then hands them to
// AppContextProvider, or shows StartupError when either fails. No retry.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { ipcClient } from "../ipc/client";
import { normalizeError } from "../ipc/errors";
import type { AppInfo, Settings } from "../ipc/types";
import { AppContextProvider } from "./AppContext";
import { MainLayout } from "../layout/MainLayout";

type Phase =
  | { phase: "loading" }
  | { phase: "failed"; message: string }
  | { phase: "ready"; settings: Settings; appInfo: AppInfo };

export function StartupError({ message }: { message: string }) {
  const { t } = useTranslation();
  return (
    <div role="alert" className="flex h-full items-center justify-center bg-bg p-6 text-center text-error">
      {t("errors.startup", { message })}
    </div>
  );
}

export function App() {
  const [state, setState] = useState<Phase>({ phase: "loading" });

  useEffect(() => {
    let active = true;
    Promise.all([ipcClient.getSettings(), ipcClient.appInfo()]).then(
      ([settings, appInfo]) => {
        if (active) setState({ phase: "ready", settings, appInfo });
      },
      (failure: unknown) => {
        if (active) setState({ phase: "failed", message: normalizeError(failure).message });
      },
    );
    return () => {
      active = false;
    };
  }, []);

  switch (state.phase) {
    case "loading":
      return <div className="h-full bg-bg" data-testid="loading" />;
    case "failed":
      return <StartupError message={state.message} />;
    case "ready":
      return (
        <AppContextProvider initialSettings={state.settings} initialAppInfo={state.appInfo}>
          <MainLayout />
        </AppContextProvider>
      );
  }
}
