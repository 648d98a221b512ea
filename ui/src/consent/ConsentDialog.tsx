// Asks, in a modal dialog, whether recordings may be sent to the chosen
// dictation service. Open exactly while the dictation provider asks for it.
import { useEffect, useId, useRef, type SyntheticEvent } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { markFocusMoved } from "../controls/focus";
import { useDictation } from "../dictation/DictationProvider";

export function ConsentDialog() {
  const { t } = useTranslation();
  const { settings } = useApp();
  const { consentNeeded, answerConsent } = useDictation();
  const dialog = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  const bodyId = useId();

  useEffect(() => {
    const d = dialog.current;
    if (!d) return;
    // An Enter still held must not press the button that now has the focus.
    if (consentNeeded && !d.open) {
      d.showModal();
      markFocusMoved();
    } else if (!consentNeeded && d.open) {
      d.close();
      markFocusMoved();
    }
  }, [consentNeeded]);

  // Escape answers "Don't send"; the dialog closes when the answer is taken.
  const onCancel = (e: SyntheticEvent<HTMLDialogElement>) => {
    e.preventDefault();
    void answerConsent(false);
  };

  return (
    <dialog
      ref={dialog}
      aria-labelledby={titleId}
      aria-describedby={bodyId}
      onCancel={onCancel}
      className="consent-dialog rounded-2xl border border-line bg-surface p-5 text-text shadow-lg"
    >
      <h2 id={titleId} className="text-16 font-semibold">
        {t("consent.title")}
      </h2>
      <p id={bodyId} className="mt-2 text-13 leading-relaxed text-muted">
        {t("consent.body", { provider: t(`providers.${settings.dictation.provider}`) })}
      </p>
      <div className="mt-4 flex flex-row justify-end gap-2">
        <button
          type="button"
          onClick={() => void answerConsent(false)}
          className="min-h-9 rounded-lg border border-control px-3 font-medium"
        >
          {t("consent.decline")}
        </button>
        <button
          type="button"
          onClick={() => void answerConsent(true)}
          className="min-h-9 rounded-lg bg-primary px-3 font-semibold text-on-primary"
        >
          {t("consent.allow")}
        </button>
      </div>
    </dialog>
  );
}
