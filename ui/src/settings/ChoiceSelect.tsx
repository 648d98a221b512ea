// A settings drop-down over a fixed list of choices: only a value of the
// list ever reaches `onChoose`, whatever the element reports.
import { SELECT_STYLE } from "./styles";

export interface Choice<T extends string> {
  value: T;
  label: string;
}

export function ChoiceSelect<T extends string>({
  id,
  value,
  choices,
  onChoose,
}: {
  id: string;
  value: string;
  choices: readonly Choice<T>[];
  onChoose: (value: T) => void;
}) {
  return (
    <select
      id={id}
      className={SELECT_STYLE}
      value={value}
      onChange={(e) => {
        const chosen = choices.find((c) => c.value === e.target.value);
        if (chosen) onChoose(chosen.value);
      }}
    >
      {choices.map((c) => (
        <option key={c.value} value={c.value}>
          {c.label}
        </option>
      ))}
    </select>
  );
}
