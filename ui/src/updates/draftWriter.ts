// The one road every draft write of the page takes. The draft on disk may
// hold texts of an earlier page that this one has not read yet (a take that
// failed while the keyring was locked), so until one take has answered every
// write first takes the draft, and what it brings back joins the fields
// before they are written. Only a failure of the credential store is worth
// waiting out: a draft that cannot be read for any other reason (a damaged
// file, a folder in its place, a disk error) will not come back by asking
// again, and waiting for it would keep every text of this page off the disk,
// so such a take counts as answered with no draft. One call is in flight at
// a time, so writes land in the order they were made; behind it waits at most
// one write, which reads the texts and the answered sends only when it
// starts, so it always writes the latest. A failed write is tried again on a
// timer until one lands, and so is one the back-end answers as held (its
// texts in memory while the keychain's key has not come: the page's next
// write is not held back behind the keychain).
//
// While no take has answered (one waits on the credential store, or failed
// with it), what the user types is not lost either: the texts are handed
// over to the back-end as unread ({unread: true}), which holds them in
// memory, never writes them over the draft, and joins them after it for the
// next page; the program's end names them as lost while they are held.
//
// Each change is also told at once, by a note without the texts
// (draft_changed), at most once per write: until a write made after it has
// landed, the back-end knows the fields hold texts it has not got, and an
// end that the page cannot answer (its process stopped, or busy with a long
// write) names them as lost instead of ending as if nothing were missing.
// Texts too large for any draft are refused by the back-end for good, and so
// are arguments it cannot read: such a write is not tried again (the page
// says the texts are not kept), and the next change makes a new one.
import { trimWhitespace } from "../dictation/text";
import { ipcClient } from "../ipc/client";
import { argumentsRefused, normalizeError } from "../ipc/errors";
import type { Draft, SendSource } from "../ipc/types";

export const EMPTY_DRAFT: Draft = { dictation: "", speech: "" };

/** The wait before a failed write (or take) is tried again the first time. */
export const DRAFT_RETRY_FIRST_MS = 1000;
/** The longest wait between two tries; the wait doubles up to it. */
export const DRAFT_RETRY_MAX_MS = 5000;

/** What the writer needs of the page. */
export interface DraftPage {
  /** The fields' texts and the sends whose transcribed text they hold, read at one moment. */
  read(): { draft: Draft; answered: SendSource[] };
  /** Puts a taken draft in front of what the fields hold. */
  restore(draft: Draft): void;
  /** A write that carried these sends has landed. */
  confirmed(answered: SendSource[]): void;
  /** A write failed (it is tried again, unless it is refused for good). */
  failed(failure: unknown): void;
  /** A take answered (with the draft it found, or null) or failed. */
  taken(outcome: { draft: Draft | null } | { failure: unknown }): void;
  /** Before any take answered: whether the back-end now holds texts of this
   * page in memory only (handed over unread); false once a take answered. */
  handedOver(held: boolean): void;
}

export interface DraftWriter {
  /** Takes the draft unless one take has answered or a call is in flight. */
  take(): void;
  /** The fields changed, and a write of them is asked for (request) soon:
   * the back-end hears of it at once, once per write. */
  changed(): void;
  /** Whether a change was told that no write sent since carries: a write must follow. */
  marked(): boolean;
  /** Asks for a write soon; one that is not needed (nothing new) is skipped. */
  request(): void;
  /** Writes now, even with nothing new; settles with the write that carried it. */
  write(options?: { flush?: number }): Promise<Draft>;
  /** The write made while the document unloads: at once, once, when a take has answered. */
  final(): void;
  /** What the draft holds as far as this page knows (counting the write in flight); null after a failed write. */
  known(): Draft | null;
  /** While detached, nothing starts and the page hears nothing. */
  attach(): void;
  detach(): void;
}

interface Waiting {
  /** Written even when nothing is new: someone waits for it or the back-end asked. */
  forced: boolean;
  flush?: number;
  callers: { resolve: (draft: Draft) => void; reject: (failure: unknown) => void }[];
}

const sameDraft = (a: Draft, b: Draft) => a.dictation === b.dictation && a.speech === b.speech;
const blankDraft = (d: Draft) => trimWhitespace(d.dictation) === "" && trimWhitespace(d.speech) === "";

/** Texts held in memory that a failed take carries beside its error (the
 * draft on disk cannot be read, what earlier pages handed over can). */
function heldDraftOf(failure: unknown): Draft | null {
  const draft = (failure as { draft?: unknown } | null)?.draft as Partial<Draft> | undefined;
  if (typeof draft !== "object" || draft === null) return null;
  if (typeof draft.dictation !== "string" || typeof draft.speech !== "string") return null;
  return { dictation: draft.dictation, speech: draft.speech };
}

interface HandOver {
  flush?: number;
  final?: boolean;
}

/** What a write held for the keychain's key says, as a failure would. */
const HELD_FOR_THE_KEYCHAIN = { kind: "app", code: "keychain", message: "the keychain has not given the data key yet" };

/** A take that failed this way may answer later, once the keyring opens. */
const takeMayAnswer = (failure: unknown) => normalizeError(failure).code === "keychain";
/** A write refused this way never lands, however often it is tried. */
export const refusedForGood = (failure: unknown) =>
  normalizeError(failure).code === "draftTooLarge" || argumentsRefused(failure);

export function createDraftWriter(page: DraftPage): DraftWriter {
  let answeredTake = false;
  let inFlight: "take" | "write" | null = null;
  let waiting: Waiting | null = null;
  let retryTimer: number | null = null;
  let failures = 0;
  let known: Draft | null = EMPTY_DRAFT;
  let finalDone = false;
  let attached = true;
  // Hand-overs before a take answered: one in flight, the next waiting,
  // and what the back-end holds of this page's.
  let handing = false;
  let handNext: HandOver | null = null;
  let handed: Draft = EMPTY_DRAFT;
  // A change was told to the back-end and no write sent since carries it:
  // the next write goes even when the texts match what is known.
  let marked = false;
  // Writes in a row the back-end answered as held (the keychain's key has
  // not come), none landed since.
  let heldWrites = 0;

  // The next call to send reads the fields now: it carries every change so far.
  function allCarried() {
    marked = false;
  }

  // Hands the fields' texts to the back-end, unread: no disk, no credential
  // store, so it answers at once even while the take waits. The last one
  // (the document is going) goes beside one in flight.
  function handOver(options: HandOver = {}) {
    if (answeredTake) return;
    if (handing && options.final !== true) {
      const flush = Math.max(handNext?.flush ?? 0, options.flush ?? 0);
      handNext = flush > 0 ? { flush } : {};
      return;
    }
    const { draft } = page.read();
    if (options.flush === undefined && options.final !== true && !marked && sameDraft(handed, draft)) return;
    allCarried();
    handing = true;
    const after = () => {
      handing = false;
      const next = handNext;
      handNext = null;
      if (next !== null) handOver(next);
    };
    ipcClient.draftSave(draft, { unread: true, flush: options.flush, final: options.final }).then(
      () => {
        handed = draft;
        if (attached && !answeredTake) page.handedOver(!blankDraft(draft));
        after();
      },
      (failure: unknown) => {
        // Texts the back-end could not read are held nowhere: the page says so.
        if (attached && argumentsRefused(failure)) page.failed(failure);
        // Otherwise refused because the page has ended: nothing more to hand over.
        after();
      },
    );
  }

  function enqueue(forced: boolean, flush?: number): Waiting {
    if (waiting === null) waiting = { forced, callers: [] };
    waiting.forced ||= forced;
    if (flush !== undefined) waiting.flush = flush;
    // A new request does not wait out the back-off of an earlier failure.
    clearRetry();
    return waiting;
  }

  function clearRetry() {
    if (retryTimer === null) return;
    window.clearTimeout(retryTimer);
    retryTimer = null;
  }

  // A write asked for while the failed call was in flight is the retry and
  // goes at once; otherwise one is made after the back-off. The back-end's
  // request a failed write answered goes with the retry: the end that asked
  // waits for it.
  function retryLater(flush?: number) {
    failures++;
    // A timer runs only while a write waits.
    const asked = waiting !== null;
    waiting ??= { forced: false, callers: [] };
    if (flush !== undefined) {
      waiting.forced = true;
      waiting.flush = Math.max(waiting.flush ?? 0, flush);
    }
    if (asked) return;
    const wait = Math.min(DRAFT_RETRY_FIRST_MS * 2 ** (failures - 1), DRAFT_RETRY_MAX_MS);
    retryTimer = window.setTimeout(() => {
      retryTimer = null;
      pump();
    }, wait);
  }

  function pump() {
    if (!attached || inFlight !== null || waiting === null || retryTimer !== null) return;
    if (!answeredTake) {
      runTake();
      return;
    }
    const next = waiting;
    waiting = null;
    runWrite(next);
  }

  function runTake() {
    inFlight = "take";
    ipcClient.draftTake().then(
      (draft) => {
        inFlight = null;
        // Nobody could put it in the fields: the draft stays unread, and the
        // next take (once attached again) reads it.
        if (!attached) return;
        answeredTake = true;
        failures = 0;
        const found = draft === null || draft === undefined ? null : { dictation: draft.dictation, speech: draft.speech };
        // What is on disk now; the fields, joined with it, differ from it
        // whenever they held text of their own, so they are written next.
        // Texts the back-end held in memory are on no disk: written next too.
        known = draft?.held === true ? null : (found ?? EMPTY_DRAFT);
        if (found !== null) page.restore(found);
        page.handedOver(false);
        page.taken({ draft: found });
        pump();
      },
      (failure: unknown) => {
        inFlight = null;
        if (!takeMayAnswer(failure)) {
          // Unreadable for good: the writes go on as after a take that found
          // nothing, and the page says the earlier texts are lost.
          if (!attached) return;
          answeredTake = true;
          failures = 0;
          known = EMPTY_DRAFT;
          // What the back-end held in memory (earlier pages' texts) comes
          // back all the same, and is written with the fields next.
          const held = heldDraftOf(failure);
          if (held !== null) page.restore(held);
          page.handedOver(false);
          page.taken({ failure });
          pump();
          return;
        }
        if (attached) page.taken({ failure });
        // Nothing may be written before a take answers: whoever waited for
        // a write hears the failure, and the take is asked again later.
        if (waiting !== null) {
          for (const c of waiting.callers) c.reject(failure);
          const { flush } = waiting;
          waiting = null;
          retryLater(flush);
        }
        pump();
      },
    );
  }

  function runWrite(request: Waiting) {
    const { draft, answered } = page.read();
    if (!request.forced && !marked && answered.length === 0 && known !== null && sameDraft(known, draft)) return;
    allCarried();
    inFlight = "write";
    known = draft;
    const carried = [...answered];
    const options = request.flush === undefined ? { answered: carried } : { answered: carried, flush: request.flush };
    ipcClient.draftSave(draft, options).then(
      (answer) => {
        inFlight = null;
        // Landed, or held by the back-end, which then lets the sends go
        // once it writes them: they are carried no more either way.
        if (attached) page.confirmed(carried);
        if (answer?.held === true) {
          // Held in the back-end's memory: the keychain has not given the
          // key yet. The back-end writes them once it does; the page writes
          // again after the back-off to learn that (whoever waits for a
          // write waits for that one), and says that the texts are not saved
          // once a second write is held too.
          if (known === draft) known = null;
          heldWrites++;
          if (attached && heldWrites > 1) page.failed(HELD_FOR_THE_KEYCHAIN);
          retryLater(request.flush);
          waiting?.callers.push(...request.callers);
          pump();
          return;
        }
        failures = 0;
        heldWrites = 0;
        for (const c of request.callers) c.resolve(draft);
        pump();
      },
      (failure: unknown) => {
        inFlight = null;
        if (known === draft) known = null;
        if (attached) page.failed(failure);
        for (const c of request.callers) c.reject(failure);
        // The back-end answered the request that asked (it waits no more).
        if (!refusedForGood(failure)) retryLater(request.flush);
        pump();
      },
    );
  }

  return {
    take() {
      if (answeredTake || inFlight !== null) return;
      runTake();
    },
    changed() {
      if (!attached || marked || finalDone) return;
      marked = true;
      ipcClient.draftChanged().catch(() => undefined);
    },
    marked: () => marked,
    request() {
      enqueue(false);
      pump();
      handOver();
    },
    write(options = {}) {
      return new Promise<Draft>((resolve, reject) => {
        enqueue(true, options.flush).callers.push({ resolve, reject });
        pump();
        // The end that asked is answered by the hand-over meanwhile.
        handOver({ flush: options.flush });
      });
    },
    final() {
      if (finalDone) return;
      finalDone = true;
      // No take has answered (one may be in flight): the draft may hold
      // unread texts, so the fields' are handed over, not written.
      if (!answeredTake) {
        handOver({ final: true, flush: waiting?.flush });
        return;
      }
      clearRetry();
      const superseded = waiting;
      waiting = null;
      // The document is going: this write cannot wait behind one in flight.
      const { draft, answered } = page.read();
      const carried = [...answered];
      allCarried();
      known = draft;
      // It answers the back-end's request that waited, if one did.
      ipcClient.draftSave(draft, { answered: carried, final: true, flush: superseded?.flush }).then(
        () => {
          if (attached) page.confirmed(carried);
          for (const c of superseded?.callers ?? []) c.resolve(draft);
        },
        (failure: unknown) => {
          if (known === draft) known = null;
          if (attached) page.failed(failure);
          for (const c of superseded?.callers ?? []) c.reject(failure);
        },
      );
    },
    known: () => known,
    attach() {
      attached = true;
      pump();
    },
    detach() {
      attached = false;
      clearRetry();
    },
  };
}
