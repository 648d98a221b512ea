// After a restart for an update, or after the page's render process ended
// and the shell loaded the page again, takes the saved texts back once and
// puts each in front of what its field already holds. From then on it keeps
// the draft in step with the fields (a short while after each change), since
// a render process that dies gives the page no chance to save them then.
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

  // The fields' texts at the moment the draft arrives, not at the first render.
  const fields = useRef({ dictation, speech });
  fields.current = { dictation, speech };

  useEffect(() => {
    if (done.current) return;
    done.current = true;
    ipcClient.draftTake().then(
      (draft) => {
        // Taken, so nothing is stored now; the restored texts are written
        // back by the keeper below.
        setKeeping(true);
        if (draft === null || draft === undefined) return;
        const { dictation: d, speech: s } = fields.current;
        if (draft.dictation !== "") d.replaceText(joinWithSpace(draft.dictation, d.text));
        if (draft.speech !== "" && s) s.setText(joinWithSpace(draft.speech, s.text));
      },
      // A draft that could not be taken may still be there for a later
      // start: the keeper does not write over it.
      () => setLost(true),
    );
  }, []);

  const dictationText = dictation.text;
  const speechText = speech?.text ?? "";
  useEffect(() => {
    if (!keeping) return;
    const draft: Draft = { dictation: dictationText, speech: speechText };
    const now = stored.current;
    if (now !== null && now.dictation === draft.dictation && now.speech === draft.speech) return;
    const timer = window.setTimeout(() => {
      stored.current = draft;
      saveDraft(draft).catch(() => {
        if (stored.current === draft) stored.current = null;
      });
    }, DRAFT_KEEP_MS);
    return () => window.clearTimeout(timer);
  }, [keeping, dictationText, speechText]);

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
