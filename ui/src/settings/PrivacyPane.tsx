// The Privacy pane: the one consent to sending, and how the history is kept.
import { useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { FieldRow, SectionCard, Switch } from "../controls/controls";
import { moveFocus } from "../controls/focus";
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
  const row = useRef<HTMLDivElement>(null);
  const consent = settings.dataProcessingConsent;
  const hint =
    consent === true
      ? t("settings.consentGranted")
      : consent === false
        ? t("settings.consentDeclined")
        : t("settings.consentUnasked");
  return (
    <SectionCard title={t("settings.privacy")}>
      {/* Focusable by script only: "Ask again" goes once it has worked, and
          the focus then lands on its row, which reads the new hint. */}
      <div ref={row} tabIndex={-1}>
        <FieldRow label={t("settings.consent")} hint={hint}>
          {consent !== null && (
            <button
              type="button"
              className={PANE_BUTTON_STYLE}
              onClick={(e) => {
                const pressed = e.currentTarget;
                setError(null);
                setConsent(null).then(
                  () => {
                    // Unless the user has moved on meanwhile.
                    const at = document.activeElement;
                    if (at === pressed || at === null || at === document.body) moveFocus(row.current);
                  },
                  (failure: unknown) => setError(normalizeError(failure)),
                );
              }}
            >
              {t("settings.consentReset")}
            </button>
          )}
        </FieldRow>
      </div>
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
