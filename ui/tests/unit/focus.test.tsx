import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render } from "@testing-library/react";
import { useRef, useState } from "react";
import { enterGuard, installEnterGuard, markFocusMoved, moveFocus } from "../../src/controls/focus";
import { useFocusKeeper } from "../../src/controls/useFocusKeeper";

beforeAll(() => installEnterGuard());
beforeEach(() => {
  enterGuard.down = enterGuard.dropping = enterGuard.cmdCameUp = false;
});

type Step = ["down" | "repeat" | "up", string?, { meta?: boolean }?] | ["move"] | ["blur"];

/** Plays key events on a button; gives, per key-down, whether it was let through. */
function play(steps: Step[]): boolean[] {
  const button = document.createElement("button");
  document.body.append(button);
  button.focus();
  const through: boolean[] = [];
  for (const step of steps) {
    if (step[0] === "move") markFocusMoved();
    else if (step[0] === "blur") window.dispatchEvent(new Event("blur"));
    else {
      const [kind, key = "Enter", mods = {}] = step;
      const type = kind === "up" ? "keyup" : "keydown";
      const ev = new KeyboardEvent(type, { key, repeat: kind === "repeat", metaKey: !!mods.meta, bubbles: true, cancelable: true });
      button.dispatchEvent(ev);
      if (type === "keydown" && key === "Enter") through.push(!ev.defaultPrevented);
    }
  }
  button.remove();
  return through;
}

describe("Enter-key guard", () => {
  it.each<[string, Step[], boolean[]]>([
    ["a plain press acts", [["down"], ["up"]], [true]],
    ["focus moved while held: repeats are cancelled until release", [["down"], ["move"], ["repeat"], ["repeat"], ["up"], ["down"]], [true, false, false, true]],
    ["focus moved without Enter held arms nothing", [["move"], ["down"]], [true]],
    ["a press whose row stays is armed and cleared by its key-up", [["down"], ["up"], ["move"], ["down"]], [true, true]],
    ["Enter with Meta is neither counted nor cancelled", [["down", "Enter", { meta: true }], ["move"], ["down", "Enter", { meta: true }]], [true, true]],
    ["switching windows while held clears the guard", [["down"], ["move"], ["blur"], ["repeat"]], [true, true]],
    ["lost key-up: exactly the next press is cancelled", [["down"], ["move"], ["down"], ["up"], ["down"]], [true, false, true]],
    [
      "lost key-up under Meta: a fresh press after Meta came up is let through",
      [["down"], ["move"], ["up", "Meta"], ["down"]],
      [true, true],
    ],
    ["after Meta came up, repeats are still cancelled", [["down"], ["move"], ["up", "Meta"], ["repeat"]], [true, false]],
  ])("%s", (_name, steps, expected) => {
    expect(play(steps)).toStrictEqual(expected);
  });

  it("moveFocus focuses and arms the guard; nothing for no element", () => {
    const b = document.createElement("button");
    document.body.append(b);
    enterGuard.down = true;
    moveFocus(null);
    expect(enterGuard.dropping).toBe(false);
    moveFocus(b);
    expect(document.activeElement).toBe(b);
    expect(enterGuard.dropping).toBe(true);
    b.remove();
  });
});

function KeptList({ initial, withFallback = true }: { initial: string[]; withFallback?: boolean }) {
  const [keys, setKeys] = useState(initial);
  const fallback = useRef<HTMLTextAreaElement>(null);
  const row = useFocusKeeper(keys, withFallback ? fallback : null);
  const remove = (k: string) => setKeys((ks) => ks.filter((x) => x !== k));
  return (
    <div>
      <textarea ref={fallback} aria-label="field" />
      <button type="button">outside</button>
      <ul>
        {keys.map((k) => (
          <li key={k} ref={row(k)}>
            <button type="button" onClick={() => remove(k)}>
              send {k}
            </button>
            {k !== "short" && (
              <button type="button" onClick={() => remove(k)}>
                discard {k}
              </button>
            )}
          </li>
        ))}
      </ul>
      <button type="button" onClick={() => setKeys((ks) => ks.slice(1))}>
        drop first
      </button>
    </div>
  );
}

describe("useFocusKeeper", () => {
  afterEach(() => (document.activeElement as HTMLElement | null)?.blur());
  const active = () => document.activeElement?.textContent || document.activeElement?.getAttribute("aria-label");

  it.each([
    ["the next row, same control", ["a", "b", "c"], "discard a", "discard b"],
    ["the last row went: the row before it", ["a", "b", "c"], "discard c", "discard b"],
    ["the row before has fewer controls: its last one", ["short", "b"], "discard b", "send short"],
    ["the list became empty: the fallback", ["a"], "send a", "field"],
  ])("focus moves to %s", (_name, keys, press, expected) => {
    const view = render(<KeptList initial={keys} />);
    const button = view.getByText(press);
    button.focus();
    fireEvent.click(button);
    expect(active()).toBe(expected);
  });

  it("with no fallback, focus stays on the body", () => {
    const view = render(<KeptList initial={["a"]} withFallback={false} />);
    const button = view.getByText("send a");
    button.focus();
    fireEvent.click(button);
    expect(document.activeElement).toBe(document.body);
  });

  it("a row removed while focus is outside every row moves nothing", () => {
    const view = render(<KeptList initial={["a", "b"]} />);
    view.getByText("send a").focus();
    const drop = view.getByText("drop first");
    drop.focus();
    fireEvent.click(drop);
    expect(active()).toBe("drop first");
  });

  it("focus moved to the body from a row that stays is forgotten", async () => {
    const view = render(<KeptList initial={["a", "b"]} />);
    view.getByText("send a").focus();
    act(() => (document.activeElement as HTMLElement).blur());
    await act(() => new Promise((ok) => setTimeout(ok, 5)));
    fireEvent.click(view.getByText("drop first"));
    expect(document.activeElement).toBe(document.body);
  });

  it("a click inside a row arms the Enter guard", () => {
    const view = render(<KeptList initial={["a", "b"]} />);
    enterGuard.down = true;
    fireEvent.click(view.getByText("send b"));
    expect(enterGuard.dropping).toBe(true);
  });
});
