import { describe, expect, it } from "vitest";
import { keyEventToAccelerator } from "../../src/settings/accelerator";

const press = (code: string, mods: string = "") => ({
  code,
  ctrlKey: mods.includes("c"),
  altKey: mods.includes("a"),
  shiftKey: mods.includes("s"),
  metaKey: mods.includes("m"),
});

describe("keyEventToAccelerator", () => {
  it.each([
    ["KeyD", "cs", "Control+Shift+KeyD"],
    ["Digit1", "ma", "Alt+Super+Digit1"],
    ["F9", "", "F9"],
    ["KeyA", "", "KeyA"],
    ["Escape", "s", "Shift+Escape"],
    ["Tab", "c", "Control+Tab"],
    ["Space", "csam", "Control+Alt+Shift+Super+Space"],
    ["Numpad1", "a", "Alt+Numpad1"],
    ["Comma", "c", "Control+Comma"],
  ])("%s with modifiers '%s' gives %s", (code, mods, expected) => {
    expect(keyEventToAccelerator(press(code, mods))).toBe(expected);
  });

  it.each(["", "ShiftLeft", "ControlRight", "Alt", "MetaLeft", "OSRight", "CapsLock"])(
    "a press of %j alone gives nothing",
    (code) => {
      expect(keyEventToAccelerator(press(code, "cs"))).toBeNull();
    },
  );

  it("only whole modifier codes are refused", () => {
    expect(keyEventToAccelerator(press("ShiftLock"))).toBe("ShiftLock");
    expect(keyEventToAccelerator(press("AltGraph"))).toBe("AltGraph");
  });
});
