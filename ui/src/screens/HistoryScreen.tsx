// The History section: kept recordings that were not sent, then the texts
// kept in the history, which can be put back into the dictation field.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { LIST_BUTTON_CONFIRM_STYLE, LIST_BUTTON_STYLE, SectionCard, useDateFormat } from "../controls/controls";
import { moveFocus } from "../controls/focus";
import { useFocusKeeper } from "../controls/useFocusKeeper";
import { useDictation } from "../dictation/DictationProvider";
import { ipcClient } from "../ipc/client";
import { normalizeError } from "../ipc/errors";
import type { CommandError, HistoryEntry } from "../ipc/types";
import { useErrorText } from "../ipc/useErrorText";

const ROW = "flex flex-row items-center gap-2 px-4 py-3";

export function UnsentList({
  fallback,
  headingRef,
}: {
  fallback: RefObject<HTMLHeadingElement | null>;
  headingRef: RefObject<HTMLHeadingElement | null>;
}) {
  const { t } = useTranslation();
  const formatDate = useDateFormat();
  const { unsent, phase, sendUnsent, deleteUnsent } = useDictation();
  const [confirming, setConfirming] = useState<string | null>(null);
  const rowRef = useFocusKeeper(
    unsent.map((u) => u.id),
    fallback,
  );
  if (unsent.length === 0) return null;
  const idle = phase === "idle";
  return (
    <SectionCard title={t("history.unsent")} headingRef={headingRef}>
      <p className="px-4 pt-1 text-12 text-muted">{t("history.unsentHint")}</p>
      <ul className="divide-y divide-line">
        {unsent.map((u) => (
          <li key={u.id} ref={rowRef(u.id)} className={ROW}>
            <span className="min-w-0 shrink text-13">
              {formatDate(u.createdAt)}
              <span className="text-muted"> {t("history.seconds", { seconds: Math.floor(u.seconds + 0.5) })}</span>
            </span>
            <span className="ml-auto flex shrink-0 flex-row gap-2">
              <button
                type="button"
                className={LIST_BUTTON_STYLE}
                aria-disabled={idle ? "false" : "true"}
                onClick={() => {
                  if (idle) sendUnsent(u.id);
                }}
              >
                {t("history.send")}
              </button>
              <button
                type="button"
                className={`${LIST_BUTTON_STYLE} ${confirming === u.id ? LIST_BUTTON_CONFIRM_STYLE : ""}`}
                onClick={() => {
                  if (confirming !== u.id) {
                    setConfirming(u.id);
                  } else {
                    setConfirming(null);
                    void deleteUnsent(u.id);
                  }
                }}
              >
                {confirming === u.id ? t("history.deleteConfirm") : t("history.delete")}
              </button>
            </span>
          </li>
        ))}
      </ul>
    </SectionCard>
  );
}

export function HistoryScreen({ onRestore, takeFocus = false }: { onRestore: () => void; takeFocus?: boolean }) {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const formatDate = useDateFormat();
  const { settings } = useApp();
  const { replaceText } = useDictation();
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [confirming, setConfirming] = useState(false);
  const pendingFocus = useRef<"clear" | "cancel" | null>(null);
  const historyHeading = useRef<HTMLHeadingElement>(null);
  const unsentHeading = useRef<HTMLHeadingElement>(null);
  const clearButton = useRef<HTMLButtonElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const mounted = useRef(true);

  const reload = useCallback(async () => {
    try {
      const list = await ipcClient.historyList();
      if (!mounted.current) return;
      setEntries(list);
      setError(null);
    } catch (failure) {
      if (!mounted.current) return;
      setError(normalizeError(failure));
      setEntries([]);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void reload();
    return () => {
      mounted.current = false;
    };
  }, [reload]);

  const operate = async (op: () => Promise<unknown>) => {
    let failure: unknown = undefined;
    let failed = false;
    try {
      await op();
    } catch (f) {
      failed = true;
      failure = f;
    }
    await reload();
    if (failed && mounted.current) setError(normalizeError(failure));
  };

  useEffect(() => {
    if (!takeFocus) return;
    const active = document.activeElement;
    if (active && active !== document.body) return;
    moveFocus(unsentHeading.current ?? historyHeading.current);
  }, [takeFocus]);

  const showClearRow = (entries !== null && entries.length > 0) || error?.code === "locked" || error?.code === "storage";

  // The button named by the pending target takes the focus once it is shown.
  useLayoutEffect(() => {
    const target = pendingFocus.current;
    if (target === "cancel" && confirming && cancelButton.current) {
      pendingFocus.current = null;
      moveFocus(cancelButton.current);
    } else if (target === "clear" && !confirming && clearButton.current) {
      pendingFocus.current = null;
      moveFocus(clearButton.current);
    }
  }, [confirming, showClearRow]);

  const entryRef = useFocusKeeper(
    (entries ?? []).map((e) => e.id),
    historyHeading,
  );
  const clearRowRef = useFocusKeeper(showClearRow ? ["clear"] : [], historyHeading);
  const holds = (el: HTMLElement | null) => el !== null && document.activeElement === el;

  return (
    <div className="flex h-full flex-col gap-3 overflow-y-auto p-3">
      <UnsentList fallback={historyHeading} headingRef={unsentHeading} />
      <SectionCard title={t("history.title")} headingRef={historyHeading}>
        {!settings.historyEnabled && <p className="px-4 pt-1 text-12 text-muted">{t("history.off")}</p>}
        {error && (
          <p role="alert" className="px-4 py-2 text-12 text-error">
            {errorText(error)}
          </p>
        )}
        {entries !== null && entries.length === 0 && !error && (
          <p className="px-4 py-3 text-muted">{t("history.empty")}</p>
        )}
        {entries !== null && entries.length > 0 && (
          <ul className="divide-y divide-line">
            {entries.map((e) => (
              <li key={e.id} ref={entryRef(e.id)} className="flex flex-col gap-2 px-4 py-3">
                <p className="line-clamp-3 whitespace-pre-wrap text-13">{e.text}</p>
                <div className="flex flex-row items-center gap-2">
                  <span className="text-12 text-muted">{formatDate(e.createdAt)}</span>
                  <span className="ml-auto flex flex-row gap-2">
                    <button
                      type="button"
                      className={LIST_BUTTON_STYLE}
                      onClick={() => {
                        replaceText(e.text);
                        onRestore();
                      }}
                    >
                      {t("history.restore")}
                    </button>
                    <button type="button" className={LIST_BUTTON_STYLE} onClick={() => void operate(() => ipcClient.historyDelete(e.id))}>
                      {t("history.delete")}
                    </button>
                  </span>
                </div>
              </li>
            ))}
          </ul>
        )}
        {showClearRow && (
          <div ref={clearRowRef("clear")} className="flex flex-row justify-end gap-2 px-4 py-3">
            {!confirming ? (
              <button
                type="button"
                ref={clearButton}
                className={LIST_BUTTON_STYLE}
                onClick={() => {
                  pendingFocus.current = holds(clearButton.current) ? "cancel" : null;
                  setConfirming(true);
                }}
              >
                {t("history.clear")}
              </button>
            ) : (
              <>
                <button
                  type="button"
                  ref={cancelButton}
                  className={LIST_BUTTON_STYLE}
                  onClick={() => {
                    pendingFocus.current = holds(cancelButton.current) ? "clear" : null;
                    setConfirming(false);
                  }}
                >
                  {t("history.cancel")}
                </button>
                <button
                  type="button"
                  className={`${LIST_BUTTON_STYLE} ${LIST_BUTTON_CONFIRM_STYLE}`}
                  onClick={(ev) => {
                    pendingFocus.current = holds(ev.currentTarget) ? "clear" : null;
                    setConfirming(false);
                    void operate(() => ipcClient.historyClear());
                  }}
                >
                  {t("history.clearConfirm")}
                </button>
              </>
            )}
          </div>
        )}
      </SectionCard>
    </div>
  );
}
