// Small building blocks shared by the screens and settings panes.
import { useId, useMemo, type ReactNode, type Ref, type RefObject } from "react";
import { useTranslation } from "react-i18next";

export function ActionRow({ start, main, end }: { start?: ReactNode; main?: ReactNode; end?: ReactNode }) {
  return (
    <div className="grid shrink-0 grid-cols-[1fr_auto_1fr] items-start gap-3">
      <div className="flex flex-row justify-end gap-2 pt-1">{start}</div>
      <div className="flex flex-col items-center">{main}</div>
      <div className="flex flex-row justify-start gap-2 pt-1">{end}</div>
    </div>
  );
}

interface RoundButtonProps {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  expanded?: boolean;
  ref?: Ref<HTMLButtonElement>;
  children: ReactNode;
}

/** Stays focusable while unavailable: marked with aria-disabled, never the disabled attribute. */
export function RoundButton({ label, onClick, disabled = false, expanded, ref, children }: RoundButtonProps) {
  return (
    <button
      type="button"
      ref={ref}
      className="round-button"
      aria-label={label}
      title={label}
      aria-disabled={disabled ? "true" : "false"}
      aria-expanded={expanded}
      onClick={() => {
        if (!disabled) onClick();
      }}
    >
      {children}
    </button>
  );
}

export function SectionCard({
  title,
  headingRef,
  children,
}: {
  title: string;
  headingRef?: RefObject<HTMLHeadingElement | null>;
  children: ReactNode;
}) {
  const id = useId();
  return (
    <section aria-labelledby={id}>
      <h2
        id={id}
        ref={headingRef}
        tabIndex={headingRef ? -1 : undefined}
        className="px-1 pb-2 text-13 font-semibold"
      >
        {title}
      </h2>
      <div className="section-card divide-y divide-line rounded-xl bg-surface shadow-card">{children}</div>
    </section>
  );
}

export function FieldRow({
  label,
  hint,
  hintIsError = false,
  htmlFor,
  children,
}: {
  label: string;
  hint?: string;
  hintIsError?: boolean;
  htmlFor?: string;
  children: ReactNode;
}) {
  return (
    <div className="flex flex-wrap items-center gap-x-3 gap-y-2 px-4 py-3">
      <div className="min-w-0 shrink grow basis-32">
        <label htmlFor={htmlFor} className="font-medium">
          {label}
        </label>
        {hint !== undefined && <p className={`text-12 ${hintIsError ? "text-error" : "text-muted"}`}>{hint}</p>}
      </div>
      <div className="ml-auto shrink-0">{children}</div>
    </div>
  );
}

export function Switch({
  id,
  label,
  checked,
  disabled = false,
  onChange,
}: {
  id?: string;
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      id={id}
      className="switch"
      aria-label={label}
      aria-checked={checked}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span className="switch-knob" />
    </button>
  );
}

export interface ChoiceOption<T extends string> {
  value: T;
  label: string;
}

export function SegmentedChoice<T extends string>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: T | string;
  options: readonly ChoiceOption<T>[];
  onChange: (value: T) => void;
}) {
  const name = useId();
  return (
    <fieldset className="segmented">
      <legend className="sr-only">{label}</legend>
      {options.map((o) => (
        <label key={o.value} className="segment">
          <input
            type="radio"
            name={name}
            value={o.value}
            checked={o.value === value}
            onChange={() => onChange(o.value)}
          />
          <span>{o.label}</span>
        </label>
      ))}
    </fieldset>
  );
}

/** Whole Unix seconds to a date and time text in the interface language. */
export function useDateFormat(): (seconds: number) => string {
  const { i18n } = useTranslation();
  const language = i18n.language;
  return useMemo(() => {
    const format = new Intl.DateTimeFormat(language, { dateStyle: "medium", timeStyle: "short" });
    return (seconds: number) => format.format(new Date(seconds * 1000));
  }, [language]);
}

/** The small bordered buttons in the lists of the history screen; unavailable ones draw border and text at half strength. */
export const LIST_BUTTON_STYLE =
  "min-h-7 rounded-md border border-control px-2 text-12 font-medium aria-disabled:border-control-50 aria-disabled:text-text-50";
export const LIST_BUTTON_CONFIRM_STYLE =
  "border-error text-error aria-disabled:border-error-50 aria-disabled:text-error-50";
