// Decides when the page is idle enough for an update to be installed or the
// program restarted, and prepares and undoes the restart: the restart mark
// first, then both texts saved as the draft. The undo leaves the draft
// holding the fields' texts, as the draft keeper (DraftRestore) keeps it.
// Both write through the page's one draft writer, which writes the fields'
// texts as they are when the write starts and answers what it wrote.
import { useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { useDictation } from "../dictation/DictationProvider";
import { ipcClient } from "../ipc/client";
import { saveDraft } from "./draftWrites";
import { useUpdateHeld } from "./holds";
import { useUpdateSpeech } from "./speechLink";
import { useUpdates, type UpdateHooks } from "./UpdatesProvider";
import { RECENT_INPUT_MS, useRecentInput } from "./useRecentInput";

interface Latest {
  busy: boolean;
  dictation: string;
  speech: string;
}

export function UpdateCoordinator() {
  const { status, advance } = useUpdates();
  const dictation = useDictation();
  const speech = useUpdateSpeech();
  const held = useUpdateHeld();
  const recentInput = useRecentInput(RECENT_INPUT_MS);

  const busy =
    dictation.phase !== "idle" ||
    dictation.consentNeeded ||
    dictation.waiting.length > 0 ||
    dictation.fieldClear.clearing ||
    (speech !== null && (speech.phase !== "idle" || speech.consentNeeded)) ||
    held ||
    recentInput;

  const latest = useRef<Latest>({ busy, dictation: dictation.text, speech: speech?.text ?? "" });
  // Kept before paint, not in a passive effect: a prepare step resuming
  // between a render and its passive effects would otherwise read the texts
  // and the busy state of the render before.
  useLayoutEffect(() => {
    latest.current = { busy, dictation: dictation.text, speech: speech?.text ?? "" };
  });

  const prepare = useCallback(async (version: string): Promise<boolean> => {
    for (;;) {
      if (latest.current.busy) return false;
      await ipcClient.windowMarkRestart(version);
      const saved = await saveDraft();
      const now = latest.current;
      if (now.busy) return false;
      // Typed while saving: save again before answering.
      if (now.dictation === saved.dictation && now.speech === saved.speech) return true;
    }
  }, []);

  const discard = useCallback(async (): Promise<void> => {
    const [unmark, clear] = await Promise.allSettled([
      ipcClient.windowUnmarkRestart(),
      saveDraft(),
    ]);
    if (unmark.status === "rejected") throw unmark.reason;
    if (clear.status === "rejected") throw clear.reason;
  }, []);

  const version = status.kind === "ready" || status.kind === "installed" ? status.version : null;
  useEffect(() => {
    if (version === null || busy) return;
    const hooks: UpdateHooks = { prepare: () => prepare(version), discard };
    void advance(hooks);
  }, [status, busy, advance, version, prepare, discard]);

  return null;
}
