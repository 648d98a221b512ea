// The global dictation shortcut: a button that records the next key
// combination and hands it to the back-end, which decides whether it can be
// used; Reset goes back to the default shortcut.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { FieldRow, SectionCard } from "../controls/controls";
import { moveFocus } from "../controls/focus";
import { normalizeError } from "../ipc/errors";
import type { CommandError } from "../ipc/types";
import { useErrorText } from "../ipc/useErrorText";
import { keyEventToAccelerator } from "./accelerator";
import { ALERT_STYLE, DISABLED_LOOK } from "./styles";

export const SHORTCUT_BUTTON_STYLE = "min-h-8 rounded-lg border px-3 font-medium";

export function ShortcutSetting() {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const { settings, appInfo, setShortcut } = useApp();
  const [recording, setRecordingState] = useState(false);
  const [saving, setSavingState] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const [announcement, setAnnouncement] = useState("");
  const button = useRef<HTMLButtonElement>(null);
  // Synchronous copies: key presses and clicks may come before a render.
  const recordingNow = useRef(false);
  const savingNow = useRef(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const setRecording = (on: boolean) => {
    recordingNow.current = on;
    setRecordingState(on);
  };
  const setSaving = (on: boolean) => {
    savingNow.current = on;
    setSavingState(on);
  };

  const save = async (accelerator: string | null) => {
    setRecording(false);
    setSaving(true);
    setError(null);
    setAnnouncement("");
    try {
      await setShortcut(accelerator);
      if (mounted.current) {
        setAnnouncement(t("settings.shortcutSaved"));
        // Reset disappears with the own shortcut; the focus must not get lost with it.
        if (accelerator === null) moveFocus(button.current);
      }
    } catch (failure) {
      if (mounted.current) setError(normalizeError(failure));
    }
    if (mounted.current) setSaving(false);
    else savingNow.current = false;
  };

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (!recordingNow.current || savingNow.current) return;
    if (e.key === "Tab" && !e.ctrlKey && !e.altKey && !e.metaKey) {
      setRecording(false); // the focus moves on as usual
      return;
    }
    e.preventDefault();
    // An auto-repeat is the key that was already down when recording began
    // (the Enter that pressed this button, held): not a new combination.
    if (e.repeat) return;
    if (e.code === "Escape" && !e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey) {
      setRecording(false);
      return;
    }
    const accelerator = keyEventToAccelerator(e);
    if (accelerator !== null) void save(accelerator);
  };

  const label = appInfo.shortcutLabel;
  return (
    <SectionCard title={t("settings.shortcut")}>
      <FieldRow
        label={t("settings.shortcutLabel")}
        hint={
          appInfo.shortcutRegistered
            ? t("settings.shortcutActive", { shortcut: label })
            : t("settings.shortcutTaken", { shortcut: label })
        }
        hintIsError={!appInfo.shortcutRegistered}
      >
        <div className="flex flex-row flex-wrap justify-end gap-2">
          <button
            type="button"
            ref={button}
            aria-label={recording ? t("settings.shortcutPress") : t("settings.shortcutChange", { shortcut: label })}
            aria-disabled={saving ? "true" : "false"}
            className={`${SHORTCUT_BUTTON_STYLE} min-w-20 ${recording ? "border-accent text-accent" : "border-control"} ${DISABLED_LOOK}`}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => {
              if (savingNow.current) return;
              setError(null);
              setAnnouncement("");
              if (!recordingNow.current) button.current?.focus();
              setRecording(!recordingNow.current);
            }}
            onKeyDown={onKeyDown}
            onBlur={() => setRecording(false)}
          >
            {recording ? t("settings.shortcutPressShort") : <kbd className="font-sans">{label}</kbd>}
          </button>
          {settings.dictation.shortcut !== null && (
            <button
              type="button"
              aria-disabled={saving ? "true" : "false"}
              className={`${SHORTCUT_BUTTON_STYLE} border-control ${DISABLED_LOOK}`}
              onClick={() => {
                if (!savingNow.current) void save(null);
              }}
            >
              {t("settings.shortcutReset")}
            </button>
          )}
        </div>
      </FieldRow>
      <p aria-live="polite" className="sr-only">
        {recording ? t("settings.shortcutPress") : announcement}
      </p>
      {error && (
        <p role="alert" className={ALERT_STYLE}>
          {errorText(error)}
        </p>
      )}
    </SectionCard>
  );
}
