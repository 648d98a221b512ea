// Tells once per run that an unreadable settings file was set aside.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { CloseIcon } from "../controls/icons";

export function SettingsRecoveredNotice() {
  const { t } = useTranslation();
  const { appInfo } = useApp();
  const [dismissed, setDismissed] = useState(false);
  const path = appInfo.settingsRecoveredFrom;
  if (dismissed || !path) return null;
  const dismiss = t("notices.dismiss");
  return (
    <div role="alert" className="mx-3 mt-2 flex flex-row items-start gap-2 rounded-lg border border-line bg-surface px-3 py-2 text-12 text-error">
      <p data-selectable="" className="min-w-0 flex-1 break-all">
        {t("notices.settingsRecovered", { path })}
      </p>
      <button
        type="button"
        aria-label={dismiss}
        title={dismiss}
        onClick={() => setDismissed(true)}
        className="flex h-6 w-6 shrink-0 items-center justify-center rounded-md text-muted hover:bg-sunken hover:text-text"
      >
        <CloseIcon width={14} height={14} />
      </button>
    </div>
  );
}
