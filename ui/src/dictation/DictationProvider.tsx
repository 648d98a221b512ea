// The page-wide owner of dictation: the field's text and caret, the recording
// cycle (start, stop, send, insert), the consent question for recordings, the
// kept and waiting recordings and the opening of audio files. Every guard
// reads synchronous copies, so two events before the next render see each
// other's effect. A transcribed send stays "answered" until a draft write
// that holds its text has landed: only then does the back-end drop its
// recording, so an end in between keeps the recording beside the text.
// A recording the back-end could write nowhere stays in its memory only; the
// page tells the user so, since it is lost when the program ends.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
  type RefObject,
} from "react";
import { useApp } from "../app/AppContext";
import { ipcClient } from "../ipc/client";
import { normalizeError } from "../ipc/errors";
import type { CommandError, RecordingInfo, SendSource, UnsentRecording, Unsubscribe } from "../ipc/types";
import { insertAtSelection, trimWhitespace, type Selection } from "./text";
import { useFieldClear, type FieldClear } from "./useFieldClear";
import type { DictationPhase } from "./phase";

export type { DictationPhase } from "./phase";
export type DictationNotice = { kind: "nothingHeard" } | { kind: "held" };
export interface Transcript {
  text: string;
  at: number;
}

export interface DictationValue {
  text: string;
  setText: (text: string) => void;
  replaceText: (text: string) => void;
  rememberSelection: (selection: Selection) => void;
  selection: RefObject<Selection | null>;
  phase: DictationPhase;
  level: number;
  startedAt: number | null;
  error: CommandError | null;
  notice: DictationNotice | null;
  dismiss: () => void;
  consentNeeded: boolean;
  answerConsent: (allow: boolean) => Promise<void>;
  toggle: () => void;
  unsent: UnsentRecording[];
  /** Some recording could be kept nowhere but in memory, or the kept ones could not all be listed. */
  recordingsUnkept: boolean;
  sendUnsent: (id: string) => void;
  deleteUnsent: (id: string) => Promise<void>;
  fieldClear: FieldClear;
  retryPending: (id: number) => void;
  discardPending: (id: number) => Promise<void>;
  pickFile: (title: string) => Promise<void>;
  dropActive: boolean;
  waiting: number[];
  lastTranscript: Transcript | null;
  insert: (text: string) => void;
  /** Transcribed sends whose recordings the back-end keeps until a draft write confirms them. */
  answered: SendSource[];
  /** The field's text and the answered sends at this moment, read together. */
  draftPart: () => { text: string; answered: SendSource[] };
  /** A draft write that carried these sends has landed. */
  confirmAnswered: (sources: SendSource[]) => void;
}

const sameSource = (a: SendSource, b: SendSource) => a.kind === b.kind && a.id === b.id;

const DictationContext = createContext<DictationValue | null>(null);
DictationContext.displayName = "DictationProvider";

export function useDictation(): DictationValue {
  const value = useContext(DictationContext);
  if (value === null) throw new Error("useDictation must be used inside <DictationProvider>");
  return value;
}

interface Props {
  onShortcut?: () => void;
  onTranscribed?: () => void;
  children?: ReactNode;
}

export function DictationProvider({ onShortcut, onTranscribed, children }: Props) {
  const { setConsent } = useApp();

  const [text, setTextState] = useState("");
  const textRef = useRef("");
  const selection = useRef<Selection | null>(null);
  const [phase, setPhaseState] = useState<DictationPhase>("idle");
  const phaseRef = useRef<DictationPhase>("idle");
  const [level, setLevel] = useState(0);
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [notice, setNotice] = useState<DictationNotice | null>(null);
  const [consentNeeded, setConsentNeeded] = useState(false);
  const consentSource = useRef<SendSource | null>(null);
  const stopRequested = useRef(false);
  const [unsent, setUnsent] = useState<UnsentRecording[]>([]);
  // The last listing failed for want of storage, or a send since could keep
  // its recording nowhere; the next listing that answers tells again.
  const [storageTrouble, setStorageTrouble] = useState(false);
  const [answered, setAnsweredState] = useState<SendSource[]>([]);
  const answeredRef = useRef<SendSource[]>([]);
  const [dropActive, setDropActive] = useState(false);
  const [waiting, setWaiting] = useState<number[]>([]);
  const [lastTranscript, setLastTranscript] = useState<Transcript | null>(null);
  const lastAt = useRef(0);

  const props = useRef({ onShortcut, onTranscribed });
  useLayoutEffect(() => {
    props.current = { onShortcut, onTranscribed };
  });

  const setPhase = useCallback((p: DictationPhase) => {
    phaseRef.current = p;
    setPhaseState(p);
  }, []);

  const setText = useCallback((t: string) => {
    textRef.current = t;
    setTextState(t);
  }, []);

  const replaceText = useCallback(
    (t: string) => {
      if (t === textRef.current) return;
      selection.current = null;
      setText(t);
    },
    [setText],
  );

  const rememberSelection = useCallback((s: Selection) => {
    selection.current = { start: s.start, end: s.end };
  }, []);

  const insert = useCallback(
    (t: string) => {
      const { text: next, caret } = insertAtSelection(textRef.current, t, selection.current);
      selection.current = { start: caret, end: caret };
      setText(next);
    },
    [setText],
  );

  // `at` identifies a transcript, so two in the same millisecond still differ.
  const takeTranscript = useCallback(
    (t: string) => {
      insert(t);
      const at = Math.max(Date.now(), lastAt.current + 1);
      lastAt.current = at;
      setLastTranscript({ text: t, at });
      props.current.onTranscribed?.();
    },
    [insert],
  );

  const setAnswered = useCallback((list: SendSource[]) => {
    answeredRef.current = list;
    setAnsweredState(list);
  }, []);

  const takeList = useCallback((list: UnsentRecording[]) => {
    setUnsent(list);
    setStorageTrouble(false);
  }, []);

  // A folder that cannot be read still leaves what could be listed (held
  // recordings among them) beside the failure; any other failure keeps the
  // last list.
  const takeListFailure = useCallback((failure: unknown) => {
    const e = normalizeError(failure);
    setError(e);
    if (e.code !== "storage") return;
    setStorageTrouble(true);
    if (e.recordings !== undefined) setUnsent(e.recordings);
  }, []);

  const reloadUnsent = useCallback(async () => {
    try {
      takeList(await ipcClient.unsentList());
    } catch (failure) {
      takeListFailure(failure);
    }
  }, [takeList, takeListFailure]);

  const send = useCallback(
    async (source: SendSource) => {
      setPhase("sending");
      try {
        const outcome = await ipcClient.sendDictation(source);
        if (outcome.kind === "transcribed") {
          if (trimWhitespace(outcome.text) === "") setNotice({ kind: "nothingHeard" });
          else takeTranscript(outcome.text);
          // In the same step as the text, so no draft write reads one without the other.
          if (!answeredRef.current.some((a) => sameSource(a, source))) setAnswered([...answeredRef.current, source]);
          if (source.kind === "unsent") await reloadUnsent();
        } else if (outcome.kind === "needsConsent") {
          consentSource.current = source;
          setConsentNeeded(true);
        } else {
          setNotice({ kind: "held" });
          await reloadUnsent();
        }
      } catch (failure) {
        const e = normalizeError(failure);
        setError(e);
        const pending = e.pending;
        if (pending !== undefined) setWaiting((w) => (w.includes(pending) ? w : [...w, pending]));
        // The recording could be kept nowhere: so it is until a listing shows otherwise.
        if (e.code === "storage") setStorageTrouble(true);
        if (e.kept !== undefined || source.kind === "unsent" || e.code === "storage") await reloadUnsent();
      }
      setPhase("idle");
    },
    [setPhase, takeTranscript, reloadUnsent, setAnswered],
  );

  const draftPart = useCallback(() => ({ text: textRef.current, answered: answeredRef.current }), []);

  const confirmAnswered = useCallback(
    (sources: SendSource[]) => {
      const rest = answeredRef.current.filter((a) => !sources.some((s) => sameSource(a, s)));
      if (rest.length === answeredRef.current.length) return;
      setAnswered(rest);
      // The back-end has now removed the kept files of these.
      if (sources.some((s) => s.kind === "unsent")) void reloadUnsent();
    },
    [setAnswered, reloadUnsent],
  );

  // A kept recording whose text the page holds is gone once that is written;
  // until then it is not offered for sending again.
  const listed = useMemo(
    () => unsent.filter((u) => !answered.some((a) => a.kind === "unsent" && a.id === u.id)),
    [unsent, answered],
  );
  // Counted on the whole list: an answered one is still held until its text is written.
  const recordingsUnkept = storageTrouble || unsent.some((u) => u.held === true);

  const stop = useCallback(async () => {
    setPhase("stopping");
    setStartedAt(null);
    setLevel(0);
    let info: RecordingInfo;
    try {
      info = await ipcClient.stopRecording();
    } catch (failure) {
      setError(normalizeError(failure));
      setPhase("idle");
      return;
    }
    if (typeof info.liveText !== "string") {
      await send({ kind: "pending", id: info.id });
      return;
    }
    // The live text stands in for the transcription of this recording,
    // which the back-end lets go once a draft write holding the text has
    // landed (as for a transcribed send).
    takeTranscript(info.liveText);
    const source: SendSource = { kind: "pending", id: info.id };
    if (!answeredRef.current.some((a) => sameSource(a, source))) setAnswered([...answeredRef.current, source]);
    setPhase("idle");
  }, [setPhase, send, takeTranscript, setAnswered]);

  const start = useCallback(async () => {
    setPhase("starting");
    stopRequested.current = false;
    setError(null);
    setNotice(null);
    try {
      await ipcClient.startRecording();
    } catch (failure) {
      setError(normalizeError(failure));
      setPhase("idle");
      return;
    }
    setStartedAt(Date.now());
    setPhase("recording");
    if (stopRequested.current) {
      stopRequested.current = false;
      await stop();
    }
  }, [setPhase, stop]);

  const requestStop = useCallback(() => {
    if (phaseRef.current === "recording") void stop();
    else if (phaseRef.current === "starting") stopRequested.current = true;
  }, [stop]);

  const toggle = useCallback(() => {
    if (phaseRef.current === "idle" && consentSource.current === null) void start();
    else requestStop();
  }, [start, requestStop]);

  const answerConsent = useCallback(
    async (allow: boolean) => {
      const source = consentSource.current;
      setConsentNeeded(false);
      try {
        await setConsent(allow);
      } catch (failure) {
        setError(normalizeError(failure));
        setConsentNeeded(source !== null);
        return;
      }
      consentSource.current = null;
      // A declined recording in memory is sent once more so the back-end keeps it as unsent.
      if (source && (allow || source.kind === "pending")) await send(source);
    },
    [setConsent, send],
  );

  const sendUnsent = useCallback(
    (id: string) => {
      if (phaseRef.current !== "idle") return;
      setError(null);
      setNotice(null);
      void send({ kind: "unsent", id });
    },
    [send],
  );

  const deleteUnsent = useCallback(
    async (id: string) => {
      try {
        await ipcClient.unsentDelete(id);
      } catch (failure) {
        setError(normalizeError(failure));
      }
      await reloadUnsent();
    },
    [reloadUnsent],
  );

  const retryPending = useCallback(
    (id: number) => {
      if (phaseRef.current !== "idle") return;
      setError(null);
      setWaiting((w) => w.filter((x) => x !== id));
      void send({ kind: "pending", id });
    },
    [send],
  );

  const discardPending = useCallback(async (id: number) => {
    setError(null);
    try {
      await ipcClient.discardDictation(id);
      setWaiting((w) => w.filter((x) => x !== id));
    } catch (failure) {
      setError(normalizeError(failure));
    }
  }, []);

  const openFile = useCallback(
    async (open: () => Promise<RecordingInfo | null>) => {
      if (phaseRef.current !== "idle" || consentSource.current !== null) return;
      setPhase("opening");
      setError(null);
      setNotice(null);
      let info: RecordingInfo | null;
      try {
        info = await open();
      } catch (failure) {
        setError(normalizeError(failure));
        setPhase("idle");
        return;
      }
      if (info == null) {
        setPhase("idle");
        return;
      }
      await send({ kind: "pending", id: info.id });
    },
    [setPhase, send],
  );

  const pickFile = useCallback((title: string) => openFile(() => ipcClient.pickFile(title)), [openFile]);

  const dismiss = useCallback(() => {
    setError(null);
    setNotice(null);
  }, []);

  // The subscriptions are made once; they reach the current operations here.
  const ops = useRef({ toggle, requestStop, openFile, reloadUnsent, takeList, takeListFailure });
  useLayoutEffect(() => {
    ops.current = { toggle, requestStop, openFile, reloadUnsent, takeList, takeListFailure };
  });

  useEffect(() => {
    let active = true;
    ipcClient.unsentList().then(
      (list) => {
        if (active) ops.current.takeList(list);
      },
      (failure: unknown) => {
        if (active) ops.current.takeListFailure(failure);
      },
    );
    const subscriptions: Promise<Unsubscribe>[] = [
      ipcClient.onDictationToggle(() => {
        if (!active) return;
        props.current.onShortcut?.();
        ops.current.toggle();
      }),
      ipcClient.onDictationStop(() => {
        if (active) ops.current.requestStop();
      }),
      ipcClient.onUnsentChanged(() => {
        if (active) void ops.current.reloadUnsent();
      }),
      ipcClient.onRecordingLevel((l) => {
        if (active && phaseRef.current === "recording") setLevel(l);
      }),
      ipcClient.onFileDrag((e) => {
        if (!active) return;
        setDropActive(e.kind === "over" && phaseRef.current === "idle" && consentSource.current === null);
        if (e.kind === "drop" && e.paths.length > 0) {
          const path = e.paths[0];
          void ops.current.openFile(() => ipcClient.openFile(path));
        }
      }),
    ];
    return () => {
      active = false;
      for (const s of subscriptions) s.then((off) => off(), () => undefined);
    };
  }, []);

  const fieldClear = useFieldClear(textRef, replaceText, phase);

  const value = useMemo<DictationValue>(
    () => ({
      text,
      setText,
      replaceText,
      rememberSelection,
      selection,
      phase,
      level,
      startedAt,
      error,
      notice,
      dismiss,
      consentNeeded,
      answerConsent,
      toggle,
      unsent: listed,
      recordingsUnkept,
      sendUnsent,
      deleteUnsent,
      fieldClear,
      retryPending,
      discardPending,
      pickFile,
      dropActive,
      waiting,
      lastTranscript,
      insert,
      answered,
      draftPart,
      confirmAnswered,
    }),
    [
      text, setText, replaceText, rememberSelection, phase, level, startedAt, error, notice, dismiss,
      consentNeeded, answerConsent, toggle, listed, recordingsUnkept, sendUnsent, deleteUnsent, fieldClear, retryPending,
      discardPending, pickFile, dropActive, waiting, lastTranscript, insert, answered, draftPart, confirmAnswered,
    ],
  );

  return <DictationContext.Provider value={value}>{children}</DictationContext.Provider>;
}
