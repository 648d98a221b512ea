// After a restart for an update, or after the page's render process ended
// and the shell loaded the page again, takes the saved texts back once and
// puts each in front of what its field already holds. From then on it keeps
// the draft in step with the fields (a short while after each change, and at
// least once a second while they keep changing), since a render process that
// dies gives the page no chance to save them then. The back-end leaves the
// taken draft on disk, so a page that dies again before its first write
// loses nothing; a draft that could not be taken is asked for once more
// before the first write goes over it.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { CloseIcon } from "../controls/icons";
import { useDictation } from "../dictation/DictationProvider";
import { joinWithSpace } from "../dictation/text";
import { ipcClient } from "../ipc/client";
import type { Draft } from "../ipc/types";
import { EMPTY_DRAFT, saveDraft } from "./draftWrites";
import { useUpdateSpeech } from "./speechLink";

/** How long the fields stay unchanged before the draft is written. */
export const DRAFT_KEEP_MS = 300;
/** The longest a change waits for its write while the fields keep changing. */
export const DRAFT_MAX_WAIT_MS = 1000;

export function DraftRestore() {
  const { t } = useTranslation();
  const dictation = useDictation();
  const speech = useUpdateSpeech();
  const [lost, setLost] = useState(false);
  const [keeping, setKeeping] = useState(false);
  const done = useRef(false);
  // What the stored draft holds as far as this page knows; null when a
  // write failed, so the next change writes again.
  const stored = useRef<Draft | null>(EMPTY_DRAFT);
  // When the oldest change not yet written was made; null when all are.
  const unsavedSince = useRef<number | null>(null);
  // The take failed: ask once more before the first write goes over it.
  const retake = useRef(false);

  // The fields' texts at the moment the draft arrives, not at the first render.
  const fields = useRef({ dictation, speech });
  fields.current = { dictation, speech };

  useEffect(() => {
    if (done.current) return;
    done.current = true;
    ipcClient.draftTake().then(
      (draft) => {
        // The taken draft is still on disk; the keeper below writes the
        // fields over it as soon as they differ from it.
        if (draft !== null && draft !== undefined) {
          stored.current = draft;
          restore(draft);
          // What the user typed before the draft arrived joins it at once.
          unsavedSince.current = 0;
        }
        setKeeping(true);
      },
      // A draft that could not be taken may still be there: it is asked for
      // again before this page's texts are written over it.
      () => {
        setLost(true);
        retake.current = true;
        setKeeping(true);
      },
    );
  }, []);

  const dictationText = dictation.text;
  const speechText = speech?.text ?? "";
  useEffect(() => {
    if (!keeping) return;
    const draft: Draft = { dictation: dictationText, speech: speechText };
    const now = stored.current;
    if (now !== null && now.dictation === draft.dictation && now.speech === draft.speech) {
      unsavedSince.current = null;
      return;
    }
    const since = unsavedSince.current ?? Date.now();
    unsavedSince.current = since;
    const wait = Math.max(0, Math.min(DRAFT_KEEP_MS, since + DRAFT_MAX_WAIT_MS - Date.now()));
    const timer = window.setTimeout(() => {
      if (retake.current) {
        retake.current = false;
        // Whatever this second take gives, the page's texts are written
        // next: a draft it brings back joins the fields and so the write.
        ipcClient.draftTake().then(
          (taken) => {
            if (taken && (taken.dictation !== "" || taken.speech !== "")) {
              // The fields change with it, and that change is written at once.
              unsavedSince.current = 0;
              restore(taken);
              setLost(false);
              return;
            }
            write(draft);
          },
          () => write(draft),
        );
        return;
      }
      write(draft);
    }, wait);
    return () => window.clearTimeout(timer);
  }, [keeping, dictationText, speechText]);

  function restore(draft: Draft) {
    const { dictation: d, speech: s } = fields.current;
    if (draft.dictation !== "") d.replaceText(joinWithSpace(draft.dictation, d.text));
    if (draft.speech !== "" && s) s.setText(joinWithSpace(draft.speech, s.text));
  }

  function write(draft: Draft) {
    stored.current = draft;
    unsavedSince.current = null;
    saveDraft(draft).catch(() => {
      if (stored.current === draft) stored.current = null;
    });
  }

  if (!lost) return null;
  const dismiss = t("notices.dismiss");
  return (
    <div role="alert" className="mx-3 mt-2 flex flex-row items-start gap-2 rounded-lg border border-line bg-surface px-3 py-2 text-12 text-error">
      <p className="min-w-0 flex-1">{t("notices.draftLost")}</p>
      <button
        type="button"
        aria-label={dismiss}
        title={dismiss}
        onClick={() => setLost(false)}
        className="flex h-6 w-6 shrink-0 items-center justify-center rounded-md text-muted hover:bg-sunken hover:text-text"
      >
        <CloseIcon width={14} height={14} />
      </button>
    </div>
  );
}
