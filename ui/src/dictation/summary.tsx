// The automatic summary: one request per new transcript (the back-end alone
// decides whether a summary is made), and the panel that offers it.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ipcClient } from "../ipc/client";
import type { Summary } from "../ipc/types";
import { useUpdateHold } from "../updates/holds";
import { useDictation } from "./DictationProvider";

export function summaryToText(summary: Summary, labels: { points: string; todos: string }): string {
  const lines = [summary.summary];
  if (summary.points.length > 0) lines.push("", labels.points, ...summary.points.map((p) => `- ${p}`));
  if (summary.todos.length > 0) lines.push("", labels.todos, ...summary.todos.map((p) => `- ${p}`));
  return lines.join("\n");
}

interface SummaryValue {
  summary: Summary | null;
  close: () => void;
}

const SummaryContext = createContext<SummaryValue | null>(null);
SummaryContext.displayName = "SummaryProvider";

export function useSummary(): SummaryValue {
  const value = useContext(SummaryContext);
  if (value === null) throw new Error("useSummary must be used inside <SummaryProvider>");
  return value;
}

export function SummaryProvider({ children }: { children?: ReactNode }) {
  const { lastTranscript } = useDictation();
  const [received, setReceived] = useState<{ at: number; summary: Summary } | null>(null);
  const [closedAt, setClosedAt] = useState<number | null>(null);
  const [inFlight, setInFlight] = useState(0);
  const lastRequested = useRef<number | null>(null);
  const current = useRef<number | null>(null);

  useEffect(() => {
    current.current = lastTranscript?.at ?? null;
    if (!lastTranscript || lastTranscript.at === lastRequested.current) return;
    const at = lastTranscript.at;
    lastRequested.current = at;
    setInFlight((n) => n + 1);
    ipcClient
      .aiSummary(lastTranscript.text)
      .then(
        (answer) => {
          if (answer !== null && current.current === at) setReceived({ at, summary: answer });
        },
        () => undefined,
      )
      .finally(() => setInFlight((n) => n - 1));
  }, [lastTranscript]);

  useUpdateHold(inFlight > 0);

  const currentAt = lastTranscript?.at ?? null;
  const visibleAt = received !== null && received.at === currentAt && received.at !== closedAt ? received.at : null;
  const close = useCallback(() => setClosedAt(visibleAt), [visibleAt]);
  const summary = visibleAt !== null && received ? received.summary : null;
  const value = useMemo(() => ({ summary, close }), [summary, close]);
  return <SummaryContext.Provider value={value}>{children}</SummaryContext.Provider>;
}

const PANEL_BUTTON = "min-h-8 rounded-lg border border-control px-3 text-12 font-medium";

export function SummaryPanel({ onClosed }: { onClosed?: () => void }) {
  const { t } = useTranslation();
  const { summary, close } = useSummary();
  const { insert } = useDictation();
  if (summary === null) return null;
  const points = t("ai.summaryPoints");
  const todos = t("ai.summaryTodos");
  return (
    <section
      aria-label={t("ai.summaryTitle")}
      className="flex max-h-[45%] shrink-0 flex-col gap-2 overflow-y-auto rounded-xl border border-line bg-surface p-3 text-13"
    >
      <h2 className="text-13 font-semibold text-accent">{t("ai.summaryTitle")}</h2>
      <p>{summary.summary}</p>
      {summary.points.length > 0 && (
        <>
          <h3 className="font-medium">{points}</h3>
          <ul className="list-disc pl-5">
            {summary.points.map((p, i) => (
              <li key={i}>{p}</li>
            ))}
          </ul>
        </>
      )}
      {summary.todos.length > 0 && (
        <>
          <h3 className="font-medium">{todos}</h3>
          <ul className="list-disc pl-5">
            {summary.todos.map((p, i) => (
              <li key={i}>{p}</li>
            ))}
          </ul>
        </>
      )}
      <div className="mt-1 flex flex-row gap-2">
        <button type="button" className={PANEL_BUTTON} onClick={() => insert(summaryToText(summary, { points, todos }))}>
          {t("ai.insert")}
        </button>
        <button
          type="button"
          className={PANEL_BUTTON}
          onClick={() => {
            close();
            onClosed?.();
          }}
        >
          {t("ai.close")}
        </button>
      </div>
    </section>
  );
}
