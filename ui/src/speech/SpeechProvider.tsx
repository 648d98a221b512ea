// Read-aloud state for the whole page: the text to read, the phase of the
// reading and its progress. The back-end does the reading in one long call
// per reading; stop, pause and resume go beside it. A read generation tells
// the current reading's answer from that of one the user has stopped or
// replaced, so a late "stopped" never ends a newer reading.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useApp } from "../app/AppContext";
import { ipcClient } from "../ipc/client";
import { normalizeError } from "../ipc/errors";
import type { CommandError, SpeechProgress } from "../ipc/types";
import { UpdateSpeechLink } from "../updates/speechLink";

export type SpeechPhase = "idle" | "reading" | "paused";

export interface SpeechValue {
  text: string;
  setText: (text: string) => void;
  phase: SpeechPhase;
  progress: SpeechProgress | null;
  error: CommandError | null;
  dismiss: () => void;
  consentNeeded: boolean;
  answerConsent: (allow: boolean) => Promise<void>;
  read: () => Promise<void>;
  stop: () => Promise<void>;
  pause: () => Promise<void>;
  resume: () => Promise<void>;
  /** `admit`: whether the file's text may go in the field (it says why not). */
  openFile: (title: string, admit?: (text: string, current: string) => boolean) => Promise<boolean>;
}

const SpeechContext = createContext<SpeechValue | null>(null);
SpeechContext.displayName = "SpeechProvider";

export function useSpeech(): SpeechValue {
  const value = useContext(SpeechContext);
  if (value === null) throw new Error("useSpeech must be used inside <SpeechProvider>");
  return value;
}

export function SpeechProvider({ children }: { children?: ReactNode }) {
  const { setConsent } = useApp();
  const [text, setTextState] = useState("");
  const [phase, setPhaseState] = useState<SpeechPhase>("idle");
  const [progress, setProgress] = useState<SpeechProgress | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [consentNeeded, setConsentNeeded] = useState(false);
  const generation = useRef(0);
  // Synchronous copies: the conditional switches after pause and resume and
  // a read started right after setText must see the latest values.
  const phaseRef = useRef<SpeechPhase>("idle");
  const textRef = useRef("");

  const setPhase = useCallback((p: SpeechPhase) => {
    phaseRef.current = p;
    setPhaseState(p);
  }, []);

  const setText = useCallback((t: string) => {
    textRef.current = t;
    setTextState(t);
  }, []);

  useEffect(() => {
    let active = true;
    let unlisten: (() => void) | null = null;
    ipcClient
      .onSpeechProgress((p) => {
        if (active) setProgress(p);
      })
      .then(
        (undo) => {
          if (active) unlisten = undo;
          else undo();
        },
        () => undefined,
      );
    return () => {
      active = false;
      unlisten?.();
    };
  }, []);

  const read = useCallback(async () => {
    const g = ++generation.current;
    setError(null);
    setConsentNeeded(false);
    setProgress(null);
    setPhase("reading");
    try {
      const outcome = await ipcClient.speechRead(textRef.current);
      if (generation.current !== g) return;
      if (outcome.kind === "needsConsent") setConsentNeeded(true);
    } catch (failure) {
      if (generation.current !== g) return;
      setError(normalizeError(failure));
    }
    setPhase("idle");
    setProgress(null);
  }, [setPhase]);

  const stop = useCallback(async () => {
    generation.current++;
    setPhase("idle");
    setProgress(null);
    try {
      await ipcClient.speechStop();
    } catch (failure) {
      setError(normalizeError(failure));
    }
  }, [setPhase]);

  const pause = useCallback(async () => {
    try {
      await ipcClient.speechPause();
      if (phaseRef.current === "reading") setPhase("paused");
    } catch (failure) {
      setError(normalizeError(failure));
    }
  }, [setPhase]);

  const resume = useCallback(async () => {
    try {
      await ipcClient.speechResume();
      if (phaseRef.current === "paused") setPhase("reading");
    } catch (failure) {
      setError(normalizeError(failure));
    }
  }, [setPhase]);

  const answerConsent = useCallback(
    async (allow: boolean) => {
      try {
        await setConsent(allow);
      } catch (failure) {
        setError(normalizeError(failure));
        return;
      }
      setConsentNeeded(false);
      if (allow) await read();
    },
    [setConsent, read],
  );

  const openFile = useCallback(
    async (title: string, admit?: (text: string, current: string) => boolean) => {
      try {
        const picked = await ipcClient.pickTextFile(title);
        if (picked === null) return false;
        if (admit !== undefined && !admit(picked, textRef.current)) return false;
        setText(picked);
        setError(null);
        return true;
      } catch (failure) {
        setError(normalizeError(failure));
        return false;
      }
    },
    [setText],
  );

  const dismiss = useCallback(() => setError(null), []);

  const value = useMemo<SpeechValue>(
    () => ({
      text,
      setText,
      phase,
      progress,
      error,
      dismiss,
      consentNeeded,
      answerConsent,
      read,
      stop,
      pause,
      resume,
      openFile,
    }),
    [text, setText, phase, progress, error, dismiss, consentNeeded, answerConsent, read, stop, pause, resume, openFile],
  );
  // The update flow counts a reading as busy and carries the text over a restart.
  return (
    <SpeechContext.Provider value={value}>
      <UpdateSpeechLink value={value}>{children}</UpdateSpeechLink>
    </SpeechContext.Provider>
  );
}
