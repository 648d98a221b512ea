// The General pane's first block: interface language, appearance, start at
// login and, where the system has one, its list of login items.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { FieldRow, SectionCard, SegmentedChoice, Switch } from "../controls/controls";
import { platform } from "../ipc/bridge";
import { ipcClient } from "../ipc/client";
import { normalizeError } from "../ipc/errors";
import type { CommandError, Theme, UiLanguage } from "../ipc/types";
import { useErrorText } from "../ipc/useErrorText";
import { ALERT_STYLE, PANE_BUTTON_STYLE, SELECT_STYLE } from "./styles";

/** The language list's value for "follow the system" (stored as null). */
export const SYSTEM_CHOICE = "system";

/** Shown by their own names whatever the interface language. */
const LANGUAGE_NAMES: readonly [UiLanguage, string][] = [
  ["de", "Deutsch"],
  ["en", "English"],
  ["es", "Español"],
];

export interface StartAtLogin {
  enabled: boolean | null;
  setEnabled: (on: boolean) => Promise<void>;
  error: string | null;
}

export function useStartAtLogin(): StartAtLogin {
  const [enabled, setState] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    platform.autostartIsEnabled().then(
      (on) => {
        if (mounted.current) setState(on === true);
      },
      (failure: unknown) => {
        if (mounted.current) setError(normalizeError(failure).message);
      },
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  // Not guarded against a second press: asking for the same state twice is harmless.
  const setEnabled = useCallback(async (on: boolean) => {
    try {
      await (on ? platform.autostartEnable() : platform.autostartDisable());
      if (!mounted.current) return;
      setState(on);
      setError(null);
    } catch (failure) {
      if (mounted.current) setError(normalizeError(failure).message);
    }
  }, []);

  return { enabled, setEnabled, error };
}

export function GeneralSettingsPane() {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const { settings, appInfo, updateSettings } = useApp();
  const startAtLogin = useStartAtLogin();
  const [loginItemsError, setLoginItemsError] = useState<CommandError | null>(null);
  const languageId = useId();
  const autostartId = useId();

  const themes: { value: Theme; label: string }[] = [
    { value: "system", label: t("settings.themeSystem") },
    { value: "light", label: t("settings.themeLight") },
    { value: "dark", label: t("settings.themeDark") },
  ];

  return (
    <SectionCard title={t("settings.general")}>
      <FieldRow label={t("settings.language")} htmlFor={languageId}>
        <select
          id={languageId}
          className={SELECT_STYLE}
          value={settings.uiLanguage ?? SYSTEM_CHOICE}
          onChange={(e) => {
            const chosen = LANGUAGE_NAMES.find(([code]) => code === e.target.value)?.[0] ?? null;
            void updateSettings({ uiLanguage: chosen });
          }}
        >
          <option value={SYSTEM_CHOICE}>{t("settings.languageSystem")}</option>
          {LANGUAGE_NAMES.map(([code, name]) => (
            <option key={code} value={code}>
              {name}
            </option>
          ))}
        </select>
      </FieldRow>
      <FieldRow label={t("settings.theme")}>
        <SegmentedChoice
          label={t("settings.theme")}
          value={settings.theme}
          options={themes}
          onChange={(theme) => void updateSettings({ theme })}
        />
      </FieldRow>
      <FieldRow label={t("settings.autostart")} hint={t("settings.autostartHint")} htmlFor={autostartId}>
        <Switch
          id={autostartId}
          label={t("settings.autostart")}
          checked={startAtLogin.enabled === true}
          disabled={startAtLogin.enabled === null}
          onChange={() => void startAtLogin.setEnabled(!(startAtLogin.enabled === true))}
        />
      </FieldRow>
      {appInfo.loginItems && (
        <FieldRow label={t("settings.loginItems")} hint={t("settings.loginItemsHint")}>
          <button
            type="button"
            className={PANE_BUTTON_STYLE}
            onClick={() => {
              setLoginItemsError(null);
              ipcClient.openLoginItems().catch((failure: unknown) => setLoginItemsError(normalizeError(failure)));
            }}
          >
            {t("settings.loginItemsOpen")}
          </button>
        </FieldRow>
      )}
      {(loginItemsError || startAtLogin.error !== null) && (
        <div>
          {loginItemsError && (
            <p role="alert" className={ALERT_STYLE}>
              {errorText(loginItemsError)}
            </p>
          )}
          {startAtLogin.error !== null && (
            <p role="alert" className={ALERT_STYLE}>
              {t("errors.app", { message: startAtLogin.error })}
            </p>
          )}
        </div>
      )}
    </SectionCard>
  );
}
