// The AI actions panel of the dictation screen: twelve preset actions and an
// own instruction applied to the dictation text, the inline consent question,
// and the answer to replace, insert or copy. Everything here lives only while
// the panel is open.
import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { moveFocus } from "../controls/focus";
import { revealInside } from "../controls/reveal";
import { ipcClient } from "../ipc/client";
import { AI_ACTIONS } from "../ipc/tables";
import { normalizeError } from "../ipc/errors";
import type { AiAction, CommandError } from "../ipc/types";
import { useErrorText } from "../ipc/useErrorText";
import { useUpdateHold } from "../updates/holds";
import { writeClipboardText } from "./copyAfter";
import { useDictation } from "./DictationProvider";

export type AiPanelState =
  | { state: "idle" }
  | { state: "running" }
  | { state: "done"; text: string; source: string; taken: boolean }
  | { state: "consent"; action: AiAction }
  | { state: "failed"; error: CommandError };

/** Bordered buttons of the panel; unavailable ones draw border and text at half strength. */
export const AI_BUTTON_STYLE =
  "min-h-8 rounded-lg border border-control bg-surface px-3 text-12 font-medium aria-disabled:border-control-50 aria-disabled:text-text-50";
const ALLOW_BUTTON_STYLE = "min-h-8 rounded-lg bg-primary px-3 text-12 font-semibold text-on-primary";

export function AiActionsPanel({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const { settings, setConsent } = useApp();
  const { text, replaceText, insert } = useDictation();
  const [instruction, setInstruction] = useState("");
  const [run, setRun] = useState<AiPanelState>({ state: "idle" });
  const [copyError, setCopyError] = useState<CommandError | null>(null);
  const inFlight = useRef(false);
  const open = useRef(true);
  const heading = useRef<HTMLHeadingElement>(null);
  const panel = useRef<HTMLElement>(null);
  const outcome = useRef<HTMLDivElement>(null);
  const copyFailure = useRef<HTMLParagraphElement>(null);
  // The text as of the last render, for steps that run after an await.
  const textNow = useRef(text);
  textNow.current = text;
  const instructionId = useId();

  useEffect(() => {
    open.current = true;
    moveFocus(heading.current);
    return () => {
      open.current = false;
    };
  }, []);

  // Every outcome of a run (the working line, a failure, the consent
  // question, the answer) comes below the actions, often past the panel's
  // visible part: scroll the status region into it, leaving the focus where
  // it is, so no click seems to do nothing. A failed copy shows under a long
  // answer's buttons, so that line is revealed by itself.
  useEffect(() => {
    if (run.state !== "idle") revealInside(panel.current, outcome.current);
  }, [run.state]);
  useEffect(() => {
    if (copyError !== null) revealInside(panel.current, copyFailure.current);
  }, [copyError]);

  const running = run.state === "running";
  const blank = text.trim().length === 0;
  const changed = run.state === "done" && run.source !== text;

  useUpdateHold(running || run.state === "consent" || (run.state === "done" && !run.taken));

  const runAction = async (action: AiAction) => {
    if (inFlight.current || textNow.current.trim().length === 0) return;
    inFlight.current = true;
    const source = textNow.current;
    setRun({ state: "running" });
    setCopyError(null);
    try {
      const answer = await ipcClient.aiRun(action, source);
      if (!open.current) return;
      setRun(
        answer.kind === "done"
          ? { state: "done", text: answer.text, source, taken: false }
          : { state: "consent", action },
      );
    } catch (failure) {
      if (open.current) setRun({ state: "failed", error: normalizeError(failure) });
    } finally {
      inFlight.current = false;
    }
  };

  const answerConsent = async (allow: boolean, action: AiAction) => {
    moveFocus(heading.current);
    try {
      await setConsent(allow);
    } catch (failure) {
      if (open.current && !inFlight.current) setRun({ state: "failed", error: normalizeError(failure) });
      return;
    }
    if (!open.current || inFlight.current) return;
    if (allow && textNow.current.trim().length > 0) await runAction(action);
    else setRun({ state: "idle" });
  };

  const markTaken = () => setRun((r) => (r.state === "done" ? { ...r, taken: true } : r));

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const trimmed = instruction.trim();
    if (trimmed.length > 0) void runAction({ kind: "custom", instruction: trimmed });
  };

  const actionsOff = running || blank;
  const goOff = actionsOff || instruction.trim().length === 0;

  return (
    <section
      ref={panel}
      aria-label={t("ai.title")}
      className="flex max-h-[55%] shrink-0 flex-col gap-2 overflow-y-auto rounded-xl border border-line bg-surface p-3"
    >
      <div className="flex flex-row items-center justify-between">
        <h2 ref={heading} tabIndex={-1} className="text-13 font-semibold text-accent">
          {t("ai.title")}
        </h2>
        <button type="button" className="text-12 font-medium underline" onClick={onClose}>
          {t("ai.close")}
        </button>
      </div>
      {blank && <p className="text-12 text-muted">{t("ai.needsText")}</p>}
      <div className="flex flex-row flex-wrap gap-2">
        {AI_ACTIONS.map((kind) => (
          <button
            key={kind}
            type="button"
            className={AI_BUTTON_STYLE}
            aria-disabled={actionsOff ? "true" : "false"}
            onClick={() => void runAction({ kind })}
          >
            {t(`ai.actions.${kind}`)}
          </button>
        ))}
      </div>
      <form className="flex flex-row gap-2" onSubmit={submit}>
        <label htmlFor={instructionId} className="sr-only">
          {t("ai.instruction")}
        </label>
        <input
          id={instructionId}
          type="text"
          value={instruction}
          placeholder={t("ai.instructionPlaceholder")}
          onChange={(e) => setInstruction(e.target.value)}
          className="min-h-8 min-w-0 flex-1 rounded-lg border border-control bg-surface px-2 text-13 placeholder:text-muted placeholder:opacity-100"
        />
        <button type="submit" className={AI_BUTTON_STYLE} aria-disabled={goOff ? "true" : "false"}>
          {t("ai.run")}
        </button>
      </form>
      <div ref={outcome} aria-live="polite" className="text-13">
        {run.state === "running" && <p className="text-muted">{t("ai.running")}</p>}
        {run.state === "failed" && <p className="text-error">{errorText(run.error)}</p>}
        {run.state === "consent" && (
          <div className="flex flex-col gap-2 rounded-lg border border-line p-2">
            <p className="font-medium">{t("ai.consentTitle")}</p>
            <p className="text-12 text-muted">
              {t("ai.consentBody", { provider: t(`llmProviders.${settings.ai.provider}`) })}
            </p>
            <div className="flex flex-row justify-end gap-2">
              <button type="button" className={AI_BUTTON_STYLE} onClick={() => void answerConsent(false, run.action)}>
                {t("consent.decline")}
              </button>
              <button type="button" className={ALLOW_BUTTON_STYLE} onClick={() => void answerConsent(true, run.action)}>
                {t("consent.allow")}
              </button>
            </div>
          </div>
        )}
        {run.state === "done" && (
          <div className="flex flex-col gap-2">
            <div className="whitespace-pre-wrap break-words rounded-lg bg-sunken p-2">{run.text}</div>
            {changed && <p className="text-12 text-muted">{t("ai.textChanged")}</p>}
            <div className="flex flex-row flex-wrap gap-2">
              {!changed && (
                <button
                  type="button"
                  className={AI_BUTTON_STYLE}
                  onClick={() => {
                    replaceText(run.text);
                    setRun({ state: "done", text: run.text, source: run.text, taken: true });
                  }}
                >
                  {t("ai.replace")}
                </button>
              )}
              <button
                type="button"
                className={AI_BUTTON_STYLE}
                onClick={() => {
                  insert(run.text);
                  markTaken();
                }}
              >
                {t("ai.insert")}
              </button>
              <button
                type="button"
                className={AI_BUTTON_STYLE}
                onClick={() =>
                  void writeClipboardText(run.text).then(
                    () => {
                      if (!open.current) return;
                      setCopyError(null);
                      markTaken();
                    },
                    (failure: unknown) => {
                      if (open.current) setCopyError(normalizeError(failure));
                    },
                  )
                }
              >
                {t("dictation.copy")}
              </button>
            </div>
            {copyError !== null && (
              <p ref={copyFailure} className="text-error">
                {errorText(copyError)}
              </p>
            )}
          </div>
        )}
      </div>
    </section>
  );
}
