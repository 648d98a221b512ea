// The Read aloud section: the text to read, what the reading is doing, the
// inline consent question, and the row with take-dictation, open-file,
// read/stop and pause/resume. All state lives in SpeechProvider, so a
// reading goes on while another section is shown.
import { useId, useRef } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { ActionRow, RoundButton } from "../controls/controls";
import { FieldRefusal, inputTypeOf, useFieldBound } from "../controls/fieldBound";
import { moveFocus } from "../controls/focus";
import { FileOpenIcon, PauseIcon, PlayIcon, StopIcon, TakeTextIcon } from "../controls/icons";
import { useDictation } from "../dictation/DictationProvider";
import { useErrorText } from "../ipc/useErrorText";
import { useSpeech } from "../speech/SpeechProvider";

export function ReadAloudScreen() {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const { settings } = useApp();
  const dictation = useDictation();
  const s = useSpeech();
  const fieldId = useId();
  const mainButton = useRef<HTMLButtonElement>(null);
  const bound = useFieldBound();

  const idle = s.phase === "idle";
  const blank = s.text.trim().length === 0;
  const dictationBlank = dictation.text.trim().length === 0;
  const readDisabled = idle && blank;

  let status: string | null = null;
  if (s.phase === "reading") {
    status =
      s.progress !== null && s.progress.parts > 1
        ? t("speech.part", { part: s.progress.part, parts: s.progress.parts })
        : t("speech.reading");
  } else if (s.phase === "paused") {
    status = t("speech.paused");
  }
  const statusEmpty = status === null && s.error === null && !s.consentNeeded;

  const answer = (allow: boolean) => {
    // The box is about to go; the focus must not fall to the page.
    moveFocus(mainButton.current);
    void s.answerConsent(allow);
  };

  return (
    <div className="flex h-full flex-col gap-3 overflow-y-auto px-4 pb-3 pt-1">
      <label htmlFor={fieldId} className="sr-only">
        {t("speech.textLabel")}
      </label>
      <textarea
        id={fieldId}
        value={s.text}
        readOnly={!idle}
        placeholder={t("speech.placeholder")}
        onPaste={bound.onPaste}
        onChange={(e) => {
          if (bound.admit(e.target.value, s.text, inputTypeOf(e))) s.setText(e.target.value);
        }}
        className="min-h-field flex-1 resize-none rounded-2xl border border-control bg-surface p-4 text-15 leading-relaxed placeholder:text-muted placeholder:opacity-100"
      />
      <FieldRefusal bound={bound} />
      {/* Empty, the region gives up its room (and the column's gap) but stays
          in the accessibility tree, so what appears in it next is announced. */}
      <div aria-live="polite" className={`${statusEmpty ? "sr-only" : ""} flex flex-col gap-2 text-12`}>
        {status !== null && <p className="text-muted">{status}</p>}
        {s.error !== null && (
          <div className="flex flex-wrap items-baseline gap-x-2 gap-y-1 text-error">
            <span className="min-w-0 grow basis-48">{errorText(s.error)}</span>
            <button type="button" className="shrink-0 font-medium underline" onClick={s.dismiss}>
              {t("notices.dismiss")}
            </button>
          </div>
        )}
        {s.consentNeeded && (
          <div className="flex flex-col gap-2 rounded-lg border border-line bg-surface p-2 text-13">
            <p className="font-medium">{t("speech.consentTitle")}</p>
            <p className="text-12 text-muted">
              {t("speech.consentBody", { provider: t(`ttsProviders.${settings.speech.provider}`) })}
            </p>
            <div className="flex flex-row justify-end gap-2">
              <button
                type="button"
                className="min-h-8 rounded-lg border border-control bg-surface px-3 font-medium"
                onClick={() => answer(false)}
              >
                {t("consent.decline")}
              </button>
              <button
                type="button"
                className="min-h-8 rounded-lg bg-primary px-3 font-semibold text-on-primary"
                onClick={() => answer(true)}
              >
                {t("consent.allow")}
              </button>
            </div>
          </div>
        )}
      </div>
      <ActionRow
        start={
          <>
            <RoundButton
              label={t("speech.fromDictation")}
              disabled={!idle || dictationBlank}
              onClick={() => s.setText(dictation.text)}
            >
              <TakeTextIcon />
            </RoundButton>
            <RoundButton label={t("speech.openFile")} disabled={!idle} onClick={() => void s.openFile(t("speech.pickTitle"), bound.admit)}>
              <FileOpenIcon />
            </RoundButton>
          </>
        }
        main={
          <button
            ref={mainButton}
            type="button"
            aria-label={idle ? t("speech.read") : t("speech.stop")}
            title={idle ? t("speech.read") : t("speech.stop")}
            aria-disabled={readDisabled ? "true" : "false"}
            onClick={() => {
              if (!idle) void s.stop();
              else if (!readDisabled) void s.read();
            }}
            className={`read-button flex h-14 w-14 items-center justify-center rounded-full text-on-primary shadow-card ${
              readDisabled ? "bg-primary-50" : "bg-primary"
            }`}
          >
            {idle ? <PlayIcon width={24} height={24} /> : <StopIcon width={24} height={24} />}
          </button>
        }
        end={
          <RoundButton
            label={s.phase === "paused" ? t("speech.resume") : t("speech.pause")}
            disabled={idle}
            onClick={() => void (s.phase === "paused" ? s.resume() : s.pause())}
          >
            {s.phase === "paused" ? <PlayIcon /> : <PauseIcon />}
          </RoundButton>
        }
      />
    </div>
  );
}
