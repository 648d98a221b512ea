// The update flow's draft writes. They take the page's one draft writer
// (draftWriter.ts), which the draft keeper (DraftRestore) runs for the life
// of the page, so they keep its rules: after a take, one at a time, the
// latest texts.
import type { Draft } from "../ipc/types";
import type { DraftWriter } from "./draftWriter";

let pageWriter: DraftWriter | null = null;

/** The keeper hands in its writer while it is mounted; the returned operation takes it back. */
export function setPageDraftWriter(writer: DraftWriter): () => void {
  pageWriter = writer;
  return () => {
    if (pageWriter === writer) pageWriter = null;
  };
}

/** Writes the fields' texts now; answers the texts written. */
export function saveDraft(): Promise<Draft> {
  if (pageWriter === null) return Promise.reject({ kind: "app", message: "the draft keeper is not running" });
  return pageWriter.write();
}
