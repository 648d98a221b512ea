// The user's own terms: names and words the service should spell the user's
// way, with the forms in which they get misheard.
import { useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../app/AppContext";
import { SectionCard, Switch } from "../controls/controls";
import { useFocusKeeper } from "../controls/useFocusKeeper";
import type { VocabularyTerm } from "../ipc/types";
import { FIELD_STYLE, PANE_BUTTON_STYLE } from "./styles";

/** Comma is the only separator; empty pieces add nothing; order, duplicates and case stay. */
export function splitVariants(text: string): string[] {
  return text
    .split(",")
    .map((piece) => piece.trim())
    .filter((piece) => piece.length > 0);
}

const NEW_TERM: VocabularyTerm = { term: "", variants: [], fuzzy: true };

const signature = (entry: VocabularyTerm) => `${entry.term}\u0000${entry.variants.join(", ")}`;

export function VocabularyTermRow({
  entry,
  rowRef,
  onChange,
  onRemove,
}: {
  entry: VocabularyTerm;
  rowRef: (element: HTMLElement | null) => void;
  onChange: (entry: VocabularyTerm) => void;
  onRemove: () => void;
}) {
  const { t } = useTranslation();
  const termId = useId();
  const variantsId = useId();
  const fuzzyId = useId();
  const [typedTerm, setTypedTerm] = useState(entry.term);
  const [typedVariants, setTypedVariants] = useState(entry.variants.join(", "));
  const [remembered, setRemembered] = useState(signature(entry));
  // The stored entry changed under the row (a committed edit coming back
  // normalised, a removal above, a rolled-back save): show what is stored.
  const current = signature(entry);
  if (current !== remembered) {
    setRemembered(current);
    setTypedTerm(entry.term);
    setTypedVariants(entry.variants.join(", "));
  }

  return (
    <li ref={rowRef} className="flex flex-col gap-2 px-4 py-3">
      <div className="flex flex-row items-center gap-2">
        <label htmlFor={termId} className="sr-only">
          {t("settings.vocabularyTerm")}
        </label>
        <input
          id={termId}
          type="text"
          spellCheck={false}
          value={typedTerm}
          placeholder={t("settings.vocabularyTerm")}
          onChange={(e) => setTypedTerm(e.target.value)}
          onBlur={() => {
            // Shown normalised at once, also when that is what is stored
            // already and so no new entry comes back to reset the field.
            const term = typedTerm.trim();
            setTypedTerm(term);
            onChange({ ...entry, term });
          }}
          className={`${FIELD_STYLE} flex-1 font-medium`}
        />
        <button type="button" className={PANE_BUTTON_STYLE} onClick={onRemove}>
          {t("settings.vocabularyRemove")}
        </button>
      </div>
      <label htmlFor={variantsId} className="text-12 text-muted">
        {t("settings.vocabularyVariants")}
      </label>
      <input
        id={variantsId}
        type="text"
        spellCheck={false}
        value={typedVariants}
        placeholder={t("settings.vocabularyVariantsPlaceholder")}
        onChange={(e) => setTypedVariants(e.target.value)}
        onBlur={() => {
          const variants = splitVariants(typedVariants);
          setTypedVariants(variants.join(", "));
          onChange({ ...entry, variants });
        }}
        className={`${FIELD_STYLE} w-full`}
      />
      <div className="flex flex-row items-center justify-between gap-2">
        <label htmlFor={fuzzyId} className="text-12">
          {t("settings.vocabularyFuzzy")}
        </label>
        <Switch
          id={fuzzyId}
          label={t("settings.vocabularyFuzzy")}
          checked={entry.fuzzy}
          onChange={(on) => onChange({ ...entry, fuzzy: on })}
        />
      </div>
    </li>
  );
}

export function VocabularySettings() {
  const { t } = useTranslation();
  const { settings, updateSettings } = useApp();
  const dictation = settings.dictation;
  const terms = dictation.vocabulary;
  const addButton = useRef<HTMLButtonElement>(null);
  // Rows are known by their position: after a removal the same controls show the next term.
  const keys = terms.map((_, i) => `term-row-${i}`);
  const rowRef = useFocusKeeper(keys, addButton);

  const store = (vocabulary: VocabularyTerm[]) => void updateSettings({ dictation: { ...dictation, vocabulary } });

  return (
    <SectionCard title={t("settings.vocabulary")}>
      <div>
        <p className="px-4 pt-1 text-12 text-muted">{t("settings.vocabularyHint")}</p>
        {terms.length === 0 && <p className="px-4 py-2 text-13 text-muted">{t("settings.vocabularyEmpty")}</p>}
      </div>
      {terms.length > 0 && (
        <ul className="divide-y divide-line">
          {terms.map((entry, i) => (
            <VocabularyTermRow
              key={keys[i]}
              entry={entry}
              rowRef={rowRef(keys[i])}
              onChange={(changed) => store(terms.map((old, at) => (at === i ? changed : old)))}
              onRemove={() => store(terms.filter((_, at) => at !== i))}
            />
          ))}
        </ul>
      )}
      <div className="px-4 py-3">
        <button type="button" ref={addButton} className={PANE_BUTTON_STYLE} onClick={() => store([...terms, { ...NEW_TERM }])}>
          {t("settings.vocabularyAdd")}
        </button>
      </div>
    </SectionCard>
  );
}
