// The updates block of the general settings: the running version, the
// update state in words, and the user's own check.
import { useTranslation } from "react-i18next";
import { SectionCard } from "../controls/controls";
import { useErrorText } from "../ipc/useErrorText";
import { useUpdates, type UpdateStatus } from "../updates/UpdatesProvider";
import { PANE_BUTTON_STYLE } from "./styles";

const ERROR_KINDS = new Set<UpdateStatus["kind"]>(["failed", "installFailed", "restartHeld"]);
const BUSY_KINDS = new Set<UpdateStatus["kind"]>(["checking", "downloading", "installing"]);

export function UpdatesSetting({ version }: { version: string }) {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const { status, checkNow } = useUpdates();

  let line = "";
  switch (status.kind) {
    case "idle":
      break;
    case "checking":
      line = t("settings.checking");
      break;
    case "upToDate":
      line = t("settings.upToDate");
      break;
    case "downloading":
      line = t("settings.updateDownloading", { version: status.version });
      break;
    case "ready":
      line = t("settings.updateReady", { version: status.version });
      break;
    case "installing":
      line = t("settings.installing");
      break;
    case "installed":
      line = t("settings.updateInstalled", { version: status.version });
      break;
    case "restartHeld":
      line = t("settings.restartHeld", { version: status.version, reason: errorText(status.error) });
      break;
    case "failed":
      line = t("settings.updateFailed", { message: status.message });
      break;
    case "installFailed":
      line = t("settings.installFailed", { reason: errorText(status.error) });
      break;
  }
  const busy = BUSY_KINDS.has(status.kind);
  return (
    <SectionCard title={t("settings.updates")}>
      <div className="flex flex-col gap-2 px-4 py-3">
        <p className="text-12 text-muted">{t("settings.version", { version })}</p>
        <p aria-live="polite" data-testid="update-status" className={`text-12 ${ERROR_KINDS.has(status.kind) ? "text-error" : "text-text"}`}>
          {line}
        </p>
        <div className="flex flex-wrap">
          <button
            type="button"
            aria-disabled={busy ? "true" : "false"}
            onClick={() => {
              if (!busy) checkNow();
            }}
            className={PANE_BUTTON_STYLE}
          >
            {t("settings.checkUpdates")}
          </button>
        </div>
      </div>
    </SectionCard>
  );
}
