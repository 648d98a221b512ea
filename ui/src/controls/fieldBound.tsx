// How much text the dictation and read-aloud fields take. Their texts are
// kept as the draft, whose JSON the back-end holds to 64 MiB for both fields
// together, and a text far larger would also take the page many times its
// size in memory. A field holds at most FIELD_MAX_CHARS UTF-16 code units:
// JSON writes a code unit in at most six bytes (a control character or a
// lone surrogate as \uXXXX; UTF-8 needs three bytes or fewer per unit, four
// per surrogate pair), so two full fields take at most 60 MiB of JSON, under
// the bound with room for the draft's frame. A paste, a typed addition or a
// loaded file that would go past it is refused whole with a sentence that
// names both sizes, and the field keeps what it had. Only growth is refused:
// a field can hold more than the bound (a restored draft, a transcript or an
// answer added to a full field), and must then still be edited down: a
// deletion or a replacement by something no longer makes it no longer, and a
// step through the field's own undo history puts back a text it held.
import { useCallback, useState, type ClipboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { CloseIcon } from "./icons";

export const FIELD_MAX_CHARS = 5 * 1024 * 1024;

export interface FieldBound {
  /** The length of the text last refused; null when none is. */
  refused: number | null;
  /** Whether `next` may replace `current` as the field's text; refuses (and
   * says so) when not. `inputType` is the input event's, when there is one. */
  admit: (next: string, current: string, inputType?: string) => boolean;
  /** Refuses a paste before the field takes it, when the result would be too long. */
  onPaste: (e: ClipboardEvent<HTMLTextAreaElement>) => void;
  dismiss: () => void;
}

// Undo and redo put back a text the field held before, which it took then.
const undoes = (inputType: string | undefined) => inputType === "historyUndo" || inputType === "historyRedo";

/** The input type of a change event's native event, if it has one. */
export const inputTypeOf = (e: { nativeEvent: Event }): string | undefined =>
  "inputType" in e.nativeEvent && typeof e.nativeEvent.inputType === "string" ? e.nativeEvent.inputType : undefined;

export function useFieldBound(): FieldBound {
  const [refused, setRefused] = useState<number | null>(null);
  const admit = useCallback((next: string, current: string, inputType?: string) => {
    if (next.length <= FIELD_MAX_CHARS || next.length <= current.length || undoes(inputType)) {
      setRefused(null);
      return true;
    }
    setRefused(next.length);
    return false;
  }, []);
  const onPaste = useCallback((e: ClipboardEvent<HTMLTextAreaElement>) => {
    const pasted = e.clipboardData.getData("text/plain");
    const el = e.currentTarget;
    const length = el.value.length - (el.selectionEnd - el.selectionStart) + pasted.length;
    if (length <= FIELD_MAX_CHARS || length <= el.value.length) return;
    e.preventDefault();
    setRefused(length);
  }, []);
  const dismiss = useCallback(() => setRefused(null), []);
  return { refused, admit, onPaste, dismiss };
}

/** The sentence for a refused text, below its field. */
export function FieldRefusal({ bound }: { bound: FieldBound }) {
  const { t, i18n } = useTranslation();
  if (bound.refused === null) return null;
  const number = new Intl.NumberFormat(i18n.language);
  const dismiss = t("notices.dismiss");
  return (
    <div role="alert" className="flex flex-row items-start gap-2 text-12 text-error">
      <p className="min-w-0 flex-1">
        {t("notices.fieldTooLong", { size: number.format(bound.refused), max: number.format(FIELD_MAX_CHARS) })}
      </p>
      <button
        type="button"
        aria-label={dismiss}
        title={dismiss}
        onClick={bound.dismiss}
        className="flex h-6 w-6 shrink-0 items-center justify-center rounded-md text-muted hover:bg-sunken hover:text-text"
      >
        <CloseIcon width={14} height={14} />
      </button>
    </div>
  );
}
