// Every draft write of the page, run one after the other in the order they
// were asked for: the update flow and the draft keeper write the same file,
// and a write that overtook a later one would leave the older texts behind.
import { ipcClient } from "../ipc/client";
import type { Draft } from "../ipc/types";

export const EMPTY_DRAFT: Draft = { dictation: "", speech: "" };

let last: Promise<unknown> = Promise.resolve();

export function saveDraft(draft: Draft): Promise<null> {
  const write = last.then(
    () => ipcClient.draftSave(draft),
    () => ipcClient.draftSave(draft),
  );
  last = write.catch(() => undefined);
  return write;
}
