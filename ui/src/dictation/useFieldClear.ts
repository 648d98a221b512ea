// Clearing the dictation field into the history: the field empties at once;
// when the history refuses the text, it comes back in front of whatever was
// added meanwhile.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { ipcClient } from "../ipc/client";
import { normalizeError } from "../ipc/errors";
import type { CommandError } from "../ipc/types";
import { joinWithSpace } from "./text";
import type { DictationPhase } from "./phase";

export interface FieldClear {
  run: () => Promise<void>;
  clearing: boolean;
  error: CommandError | null;
  dismiss: () => void;
}

export function useFieldClear(
  textRef: RefObject<string>,
  replaceText: (text: string) => void,
  phase: DictationPhase,
): FieldClear {
  const running = useRef(false);
  const lastPhase = useRef(phase);
  const [clearing, setClearing] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);

  useEffect(() => {
    if (phase === lastPhase.current) return;
    lastPhase.current = phase;
    if (phase !== "idle") setError(null);
  }, [phase]);

  const run = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    setClearing(true);
    setError(null);
    const taken = textRef.current;
    replaceText("");
    try {
      await ipcClient.historyAdd(taken);
    } catch (failure) {
      replaceText(joinWithSpace(taken, textRef.current));
      setError(normalizeError(failure));
    }
    running.current = false;
    setClearing(false);
  }, [textRef, replaceText]);

  const dismiss = useCallback(() => setError(null), []);

  return useMemo(() => ({ run, clearing, error, dismiss }), [run, clearing, error, dismiss]);
}
