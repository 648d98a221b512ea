// The Dictation section: the text field transcripts land in, the record
// button, the messages of the last dictation, the recordings that wait, and
// the row of round buttons. It owns no dictation data of its own.
import { useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { ActionRow, RoundButton } from "../controls/controls";
import { FieldRefusal, inputTypeOf, useFieldBound } from "../controls/fieldBound";
import { moveFocus } from "../controls/focus";
import { CheckIcon, ClearIcon, CopyIcon, FileOpenIcon, SparklesIcon } from "../controls/icons";
import { useFocusKeeper } from "../controls/useFocusKeeper";
import { COPIED_FEEDBACK_MS, useCopyAfter, writeClipboardText } from "../dictation/copyAfter";
import { AiActionsPanel } from "../layout/lazyParts";
import { useDictation } from "../dictation/DictationProvider";
import { LiveTranscript, RecordButton } from "../dictation/RecordButton";
import { SummaryPanel, useSummary } from "../dictation/summary";
import { normalizeError } from "../ipc/errors";
import type { CommandError } from "../ipc/types";
import { useErrorText } from "../ipc/useErrorText";

interface Props {
  onShowHistory: () => void;
  takeFocus?: boolean;
}

const LINK_BUTTON = "font-medium underline";

export function DictationScreen({ onShowHistory, takeFocus = false }: Props) {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const { appInfo } = useApp();
  const d = useDictation();
  const copyAfter = useCopyAfter();
  const { summary } = useSummary();
  const fieldId = useId();
  const field = useRef<HTMLTextAreaElement>(null);
  const aiButton = useRef<HTMLButtonElement>(null);
  const dismissButton = useRef<HTMLButtonElement>(null);
  const typed = useRef<string | null>(null);
  const bound = useFieldBound();
  const [copied, setCopied] = useState(false);
  const [copyError, setCopyError] = useState<CommandError | null>(null);
  const [aiOpen, setAiOpen] = useState(false);
  const lastPhase = useRef(d.phase);

  const idle = d.phase === "idle";

  // The screen's own copy error goes when a recording, send or opening begins.
  useEffect(() => {
    if (d.phase === lastPhase.current) return;
    lastPhase.current = d.phase;
    if (d.phase !== "idle") setCopyError(null);
  }, [d.phase]);

  // A change the provider made puts the caret where the provider remembers it.
  useLayoutEffect(() => {
    const el = field.current;
    const own = typed.current === d.text;
    typed.current = null;
    if (own || !el) return;
    const length = d.text.length;
    const s = d.selection.current;
    const start = s ? Math.min(Math.max(s.start, 0), length) : length;
    const end = s ? Math.min(Math.max(s.end, 0), length) : length;
    el.setSelectionRange(start, Math.max(start, end));
  }, [d.text, d.selection]);

  useEffect(() => {
    if (!takeFocus) return;
    const active = document.activeElement;
    if (!active || active === document.body) moveFocus(field.current);
  }, [takeFocus]);

  // Copied feedback ends a fixed time after it turned on.
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_FEEDBACK_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const rowRef = useFocusKeeper(d.waiting, field);

  const shownError = d.fieldClear.error ?? d.error ?? copyError ?? copyAfter.error;
  const message = shownError
    ? errorText(shownError)
    : d.notice
      ? t(d.notice.kind === "held" ? "dictation.held" : "dictation.nothingHeard")
      : null;

  const dismissMessage = () => {
    const hadFocus = document.activeElement === dismissButton.current;
    setCopyError(null);
    copyAfter.dismissError();
    d.fieldClear.dismiss();
    d.dismiss();
    if (hadFocus) moveFocus(field.current);
  };

  const copy = () => {
    writeClipboardText(d.text).then(
      () => {
        setCopyError(null);
        copyAfter.dismissError();
        setCopied(true);
      },
      (failure: unknown) => setCopyError(normalizeError(failure)),
    );
  };

  const showCopied = copied || copyAfter.copied;
  const empty = d.text.length === 0;

  return (
    // The drop highlight sits outside the scrolling column so that it covers
    // the whole screen wherever the column is scrolled to.
    <div className="relative h-full">
      {d.dropActive && (
        <div className="pointer-events-none absolute inset-2 z-10 flex items-center justify-center rounded-2xl border-2 border-dashed border-accent bg-surface-90 text-15 font-semibold text-accent">
          {t("dictation.dropHere")}
        </div>
      )}
      <div className="flex h-full flex-col gap-3 overflow-y-auto px-4 pb-3 pt-1">
        <label htmlFor={fieldId} className="sr-only">
          {t("dictation.textLabel")}
        </label>
        <textarea
          id={fieldId}
          ref={field}
          value={d.text}
          placeholder={t("dictation.placeholder", { shortcut: appInfo.shortcutLabel })}
          onPaste={bound.onPaste}
          onChange={(e) => {
            if (!bound.admit(e.target.value, d.text, inputTypeOf(e))) return;
            typed.current = e.target.value;
            d.setText(e.target.value);
          }}
          onSelect={(e) => {
            const el = e.currentTarget;
            d.rememberSelection({ start: el.selectionStart, end: el.selectionEnd });
          }}
          className="min-h-field flex-1 resize-none rounded-2xl border border-control bg-surface p-4 text-15 leading-relaxed placeholder:text-muted placeholder:opacity-100"
        />
        <FieldRefusal bound={bound} />
        <LiveTranscript />
        {/* The AI actions panel takes the summary's place while it is open. */}
        {aiOpen ? (
          <AiActionsPanel
            onClose={() => {
              setAiOpen(false);
              moveFocus(aiButton.current);
            }}
          />
        ) : (
          <SummaryPanel onClosed={() => moveFocus(field.current)} />
        )}
        <div className="sr-only" aria-live="polite">
          {summary ? t("ai.summaryReady") : ""}
        </div>
        <div
          aria-live="polite"
          className={`${message === null ? "hidden" : "flex"} flex-wrap items-baseline gap-x-2 gap-y-1 text-12 ${
            shownError ? "text-error" : "text-muted"
          }`}
        >
          {message !== null && (
            <>
              <span className="min-w-0 grow basis-48">{message}</span>
              <button
                type="button"
                ref={dismissButton}
                className={`shrink-0 ${LINK_BUTTON}`}
                onMouseDown={(e) => e.preventDefault()}
                onClick={dismissMessage}
              >
                {t("notices.dismiss")}
              </button>
            </>
          )}
        </div>
        {d.waiting.map((id, index) => (
          <fieldset key={id} ref={rowRef(id)} className="flex flex-wrap items-center gap-x-2 gap-y-1 text-12">
            <legend className="sr-only">{t("dictation.waitingLabel", { number: index + 1 })}</legend>
            <p className="min-w-0 grow basis-48">{t("dictation.waitingRecording")}</p>
            <button
              type="button"
              aria-disabled={idle ? "false" : "true"}
              className={`${LINK_BUTTON} aria-disabled:text-text-50`}
              onClick={() => {
                if (idle) d.retryPending(id);
              }}
            >
              {t("dictation.retry")}
            </button>
            <button type="button" className={LINK_BUTTON} onClick={() => void d.discardPending(id)}>
              {t("dictation.discard")}
            </button>
          </fieldset>
        ))}
        {d.unsent.length > 0 && (
          <button type="button" onClick={onShowHistory} className="self-start text-12 font-medium text-accent underline">
            {t("dictation.unsentWaiting", { count: d.unsent.length })}
          </button>
        )}
        <ActionRow
          start={
            <>
              <RoundButton
                label={t("dictation.clear")}
                disabled={empty || d.fieldClear.clearing}
                onClick={() => {
                  setCopyError(null);
                  copyAfter.dismissError();
                  void d.fieldClear.run();
                }}
              >
                <ClearIcon />
              </RoundButton>
              <RoundButton label={t("dictation.openFile")} disabled={!idle} onClick={() => void d.pickFile(t("dictation.pickTitle"))}>
                <FileOpenIcon />
              </RoundButton>
            </>
          }
          main={<RecordButton />}
          end={
            <>
              <RoundButton ref={aiButton} label={t("ai.title")} expanded={aiOpen} onClick={() => setAiOpen((o) => !o)}>
                <SparklesIcon />
              </RoundButton>
              <RoundButton label={showCopied ? t("dictation.copied") : t("dictation.copy")} disabled={empty} onClick={copy}>
                {showCopied ? <CheckIcon /> : <CopyIcon />}
              </RoundButton>
            </>
          }
        />
        <div className="sr-only" aria-live="polite">
          {showCopied ? t("dictation.copied") : ""}
        </div>
      </div>
    </div>
  );
}
