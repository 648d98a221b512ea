// The Privacy pane: the one consent to sending, and how the history is kept.
import { useId, useState } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { FieldRow, SectionCard, Switch } from "../controls/controls";
import { normalizeError } from "../ipc/errors";
import { HISTORY_LIMITS } from "../ipc/tables";
import type { CommandError } from "../ipc/types";
import { useErrorText } from "../ipc/useErrorText";
import { ALERT_STYLE, PANE_BUTTON_STYLE, SELECT_STYLE } from "./styles";

export function PrivacyPane() {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const { settings, setConsent } = useApp();
  const [error, setError] = useState<CommandError | null>(null);
  const consent = settings.dataProcessingConsent;
  const hint =
    consent === true
      ? t("settings.consentGranted")
      : consent === false
        ? t("settings.consentDeclined")
        : t("settings.consentUnasked");
  return (
    <SectionCard title={t("settings.privacy")}>
      <FieldRow label={t("settings.consent")} hint={hint}>
        {consent !== null && (
          <button
            type="button"
            className={PANE_BUTTON_STYLE}
            onClick={() => {
              setError(null);
              setConsent(null).catch((failure: unknown) => setError(normalizeError(failure)));
            }}
          >
            {t("settings.consentReset")}
          </button>
        )}
      </FieldRow>
      {error && (
        <p role="alert" className={ALERT_STYLE}>
          {errorText(error)}
        </p>
      )}
    </SectionCard>
  );
}

export function HistorySettingsPane() {
  const { t } = useTranslation();
  const { settings, updateSettings } = useApp();
  const switchId = useId();
  const limitId = useId();
  return (
    <SectionCard title={t("settings.history")}>
      <FieldRow label={t("settings.historyEnabled")} hint={t("settings.historyEnabledHint")} htmlFor={switchId}>
        <Switch
          id={switchId}
          label={t("settings.historyEnabled")}
          checked={settings.historyEnabled}
          onChange={() => void updateSettings({ historyEnabled: !settings.historyEnabled })}
        />
      </FieldRow>
      <FieldRow label={t("settings.historyLimit")} htmlFor={limitId}>
        <select
          id={limitId}
          className={SELECT_STYLE}
          value={String(settings.historyLimit)}
          onChange={(e) => {
            const limit = HISTORY_LIMITS.find((n) => String(n) === e.target.value);
            if (limit !== undefined) void updateSettings({ historyLimit: limit });
          }}
        >
          {HISTORY_LIMITS.map((n) => (
            <option key={n} value={String(n)}>
              {n === 0 ? t("settings.historyUnlimited") : t("settings.historyEntries", { count: n })}
            </option>
          ))}
        </select>
      </FieldRow>
    </SectionCard>
  );
}
