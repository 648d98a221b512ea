// After a restart for an update, takes the saved texts back once and puts
// each in front of what its field already holds.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { CloseIcon } from "../controls/icons";
import { useDictation } from "../dictation/DictationProvider";
import { joinWithSpace } from "../dictation/text";
import { ipcClient } from "../ipc/client";
import { useUpdateSpeech } from "./speechLink";

export function DraftRestore() {
  const { t } = useTranslation();
  const dictation = useDictation();
  const speech = useUpdateSpeech();
  const [lost, setLost] = useState(false);
  const done = useRef(false);

  // The fields' texts at the moment the draft arrives, not at the first render.
  const fields = useRef({ dictation, speech });
  fields.current = { dictation, speech };

  useEffect(() => {
    if (done.current) return;
    done.current = true;
    ipcClient.draftTake().then(
      (draft) => {
        if (draft === null || draft === undefined) return;
        const { dictation: d, speech: s } = fields.current;
        if (draft.dictation !== "") d.replaceText(joinWithSpace(draft.dictation, d.text));
        if (draft.speech !== "" && s) s.setText(joinWithSpace(draft.speech, s.text));
      },
      () => setLost(true),
    );
  }, []);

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
