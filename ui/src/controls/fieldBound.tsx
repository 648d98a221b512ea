// How much text the dictation and read-aloud fields take. Their texts are
// kept as the draft, whose JSON the back-end holds to 64 MiB for both fields
// together, and a text far larger would also take the page many times its
// size in memory. A field holds at most FIELD_MAX_CHARS UTF-16 code units:
// JSON writes a code unit in at most six bytes (a control character or a
// lone surrogate as \uXXXX; UTF-8 needs three bytes or fewer per unit, four
// per surrogate pair), so two full fields take at most 60 MiB of JSON, under
// the bound with room for the draft's frame. A paste, a typed addition or a
// loaded file that would go past it is refused whole with a sentence that
// names both sizes, and the field keeps what it had.
import { useCallback, useState, type ClipboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { CloseIcon } from "./icons";

export const FIELD_MAX_CHARS = 5 * 1024 * 1024;

export interface FieldBound {
  /** The length of the text last refused; null when none is. */
  refused: number | null;
  /** Whether `next` may be the field's text; refuses (and says so) when not. */
  admit: (next: string) => boolean;
  /** Refuses a paste before the field takes it, when the result would be too long. */
  onPaste: (e: ClipboardEvent<HTMLTextAreaElement>) => void;
  dismiss: () => void;
}

export function useFieldBound(): FieldBound {
  const [refused, setRefused] = useState<number | null>(null);
  const admit = useCallback((next: string) => {
    if (next.length <= FIELD_MAX_CHARS) {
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
    if (length <= FIELD_MAX_CHARS) return;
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
