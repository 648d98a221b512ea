// The page's one clipboard write, and copying each new transcript (or the
// whole field) when the dictation settings ask for it.
import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useApp } from "../app/AppContext";
import { platform } from "../ipc/bridge";
import { normalizeError } from "../ipc/errors";
import type { CommandError } from "../ipc/types";
import { useDictation } from "./DictationProvider";

/** How long a successful copy counts as copied. */
export const COPIED_FEEDBACK_MS = 1500;

/** Puts plain text on the system clipboard; rejects with the platform's failure. */
export function writeClipboardText(text: string): Promise<void> {
  return platform.writeClipboardText(text);
}

interface CopyAfterValue {
  copied: boolean;
  error: CommandError | null;
  dismissError: () => void;
}

const CopyAfterContext = createContext<CopyAfterValue | null>(null);
CopyAfterContext.displayName = "CopyAfterProvider";

export function useCopyAfter(): CopyAfterValue {
  const value = useContext(CopyAfterContext);
  if (value === null) throw new Error("useCopyAfter must be used inside <CopyAfterProvider>");
  return value;
}

export function CopyAfterProvider({ children }: { children?: ReactNode }) {
  const { settings } = useApp();
  const { text, phase, lastTranscript } = useDictation();
  const mode = settings.dictation.copyAfter;
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const handled = useRef<number | null>(null);
  const fieldText = useRef(text);
  const lastPhase = useRef(phase);

  // A copy error stays until the next recording, send or file opening begins.
  useEffect(() => {
    if (phase === lastPhase.current) return;
    lastPhase.current = phase;
    if (phase !== "idle") setError(null);
  }, [phase]);

  // Before the copy step: the field already holds the inserted transcript.
  useLayoutEffect(() => {
    fieldText.current = text;
  }, [text]);

  useEffect(() => {
    if (lastTranscript === null || lastTranscript.at === handled.current) return;
    handled.current = lastTranscript.at;
    if (mode === "off") return;
    const copy = mode === "field" ? fieldText.current : lastTranscript.text;
    writeClipboardText(copy).then(
      () => {
        setError(null);
        setCopied(true);
      },
      (failure: unknown) => setError(normalizeError(failure)),
    );
  }, [lastTranscript, mode]);

  // The feedback ends COPIED_FEEDBACK_MS after the first success.
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_FEEDBACK_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const dismissError = useCallback(() => setError(null), []);
  const value = useMemo(() => ({ copied, error, dismissError }), [copied, error, dismissError]);
  return <CopyAfterContext.Provider value={value}>{children}</CopyAfterContext.Provider>;
}
