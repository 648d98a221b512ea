// After a restart for an update, or after the page's render process ended
// and the shell loaded the page again, takes the saved texts back and puts
// each in front of what its field already holds. From then on it keeps the
// draft in step with the fields (a short while after each change, and at
// least once a second while they keep changing), since a render process that
// dies gives the page no chance to save them then; a transcript that lands is
// written the same way, even when it changed nothing, because the back-end
// keeps its recording until a write confirms it. When the program is ending
// it asks for the texts (draft://write) and they are written at once; when
// the document itself goes, one last write is made as it unloads. Every
// write takes the page's one draft writer, which takes the draft again
// before writing while no take has answered, so texts nobody has read are
// never written over. Below its own notice it shows the one about work kept
// nowhere: the texts while the back-end holds them in memory only (the
// latest write found no storage, or the keychain refused it, or no take has
// answered yet and the texts were handed over unread), the recordings while
// the back-end holds some in memory only. While the take waits for the
// keychain (the back-end says so, or the take failed with it and is asked
// again), the page says that its earlier text is held for it, rather than
// leaving an empty field with nothing said; "could not be restored" is for
// a draft that can never come back.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { CloseIcon } from "../controls/icons";
import { useDictation } from "../dictation/DictationProvider";
import { joinWithSpace } from "../dictation/text";
import { ipcClient } from "../ipc/client";
import { argumentsRefused, normalizeError } from "../ipc/errors";
import type { Draft } from "../ipc/types";
import { StorageNotice, type TextsUnkept } from "../layout/StorageNotice";
import { setPageDraftWriter } from "./draftWrites";
import { createDraftWriter, type DraftWriter } from "./draftWriter";
import { useUpdateSpeech } from "./speechLink";

/** How long the fields stay unchanged before the draft is written. */
export const DRAFT_KEEP_MS = 300;
/** The longest a change waits for its write while the fields keep changing. */
export const DRAFT_MAX_WAIT_MS = 1000;

/** A take that failed this way answers once the keychain opens. */
const takeWaitsForKeychain = (failure: unknown) => normalizeError(failure).code === "keychain";

/** What a failed write says about where its texts are: held in memory for
 * want of storage or of the keychain, or refused for good as too large for
 * a draft or as arguments the back-end could not read; a stale write
 * refused holds nothing. */
function unkeptBy(failure: unknown): TextsUnkept | null {
  if (argumentsRefused(failure)) return "refused";
  const code = normalizeError(failure).code;
  if (code === "draftTooLarge") return "tooLarge";
  return code === "storage" ? "storage" : code === "keychain" ? "keychain" : null;
}

export function DraftRestore() {
  const { t } = useTranslation();
  const dictation = useDictation();
  const speech = useUpdateSpeech();
  const [lost, setLost] = useState(false);
  // The take waits for the keychain: the earlier texts come back once it answers.
  const [earlierWaiting, setEarlierWaiting] = useState(false);
  // Why the texts are held in memory only, if they are: the latest write
  // found no storage or was refused by the keychain, or they were handed
  // over before any take answered.
  const [textsUnkept, setTextsUnkept] = useState<TextsUnkept | null>(null);
  // The notice is shown once; later failed takes do not bring it back.
  const told = useRef(false);
  // A take has answered for good: a later take's wait (another caller's)
  // holds nothing of this page's.
  const tookBack = useRef(false);
  // When the oldest change not yet written was made; null when all are.
  const unsavedSince = useRef<number | null>(null);

  // The fields as of the last render; the read-aloud text is also moved on
  // by a restore at once, before the render that shows it.
  const fields = useRef({ dictation, speech });
  fields.current = { dictation, speech };
  const speechText = speech?.text ?? "";
  const speechNow = useRef(speechText);
  speechNow.current = speechText;

  const writer = useRef<DraftWriter | null>(null);
  writer.current ??= createDraftWriter({
    read: () => {
      const { text, answered } = fields.current.dictation.draftPart();
      return { draft: { dictation: text, speech: speechNow.current }, answered };
    },
    restore: (draft: Draft) => {
      const { dictation: d, speech: s } = fields.current;
      if (draft.dictation !== "") d.replaceText(joinWithSpace(draft.dictation, d.draftPart().text));
      if (draft.speech !== "" && s) {
        const joined = joinWithSpace(draft.speech, speechNow.current);
        speechNow.current = joined;
        s.setText(joined);
      }
    },
    confirmed: (answered) => {
      setTextsUnkept(null);
      fields.current.dictation.confirmAnswered(answered);
    },
    failed: (failure) => setTextsUnkept(unkeptBy(failure)),
    handedOver: (held) => setTextsUnkept((now) => (held ? "unread" : now === "unread" ? null : now)),
    taken: (outcome) => {
      if ("failure" in outcome && takeWaitsForKeychain(outcome.failure)) {
        setEarlierWaiting(true);
        return;
      }
      tookBack.current = true;
      setEarlierWaiting(false);
      if ("failure" in outcome) {
        if (!told.current) setLost(true);
        told.current = true;
        return;
      }
      const draft = outcome.draft;
      if (draft !== null && (draft.dictation !== "" || draft.speech !== "")) {
        // What the user typed before the draft arrived joins it on disk at once.
        unsavedSince.current = 0;
        setLost(false);
      }
    },
  });

  useLayoutEffect(() => {
    const w = writer.current!;
    let active = true;
    // Listening before the take goes: the back-end tells as the take starts to wait.
    const waiting = ipcClient
      .onDraftWaiting(() => {
        if (active && !tookBack.current) setEarlierWaiting(true);
      })
      .catch(() => null);
    w.attach();
    const handBack = setPageDraftWriter(w);
    w.take();
    return () => {
      active = false;
      void waiting.then((off) => off?.());
      handBack();
      w.detach();
    };
  }, []);

  // The program's end asks for the texts; the document's end writes them itself.
  useEffect(() => {
    const w = writer.current!;
    let active = true;
    // A shell that does not send the event leaves the page without it.
    const subscription = ipcClient
      .onDraftWrite((request) => {
        if (active) w.write(request === null ? {} : { flush: request }).catch(() => undefined);
      })
      .catch(() => null);
    const leave = () => w.final();
    window.addEventListener("pagehide", leave);
    window.addEventListener("beforeunload", leave);
    return () => {
      active = false;
      void subscription.then((off) => off?.());
      window.removeEventListener("pagehide", leave);
      window.removeEventListener("beforeunload", leave);
    };
  }, []);

  const dictationText = dictation.text;
  const answered = dictation.answered;
  useEffect(() => {
    const known = writer.current!.known();
    const inStep = known !== null && known.dictation === dictationText && known.speech === speechText;
    // A change the back-end was told of waits for a write, also when the
    // fields came back to the texts written.
    if (inStep && answered.length === 0 && !writer.current!.marked()) {
      unsavedSince.current = null;
      return;
    }
    // The back-end hears at once that the fields hold texts not yet written.
    writer.current!.changed();
    const since = unsavedSince.current ?? Date.now();
    unsavedSince.current = since;
    const wait = Math.max(0, Math.min(DRAFT_KEEP_MS, since + DRAFT_MAX_WAIT_MS - Date.now()));
    const timer = window.setTimeout(() => {
      unsavedSince.current = null;
      writer.current!.request();
    }, wait);
    return () => window.clearTimeout(timer);
  }, [dictationText, speechText, answered]);

  // Once texts of this page are handed over unread, their notice says it
  // all (they wait for the earlier text to be read).
  const waitingNotice = earlierWaiting && textsUnkept !== "unread" && (
    <div role="alert" className="mx-3 mt-2 rounded-lg border border-line bg-surface px-3 py-2 text-12 text-error">
      <p>{t("notices.earlierWaiting")}</p>
    </div>
  );
  const unkept = (
    <>
      {waitingNotice}
      <StorageNotice texts={textsUnkept} recordings={dictation.recordingsUnkept} />
    </>
  );
  if (!lost) return unkept;
  const dismiss = t("notices.dismiss");
  return (
    <>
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
      {unkept}
    </>
  );
}
