// Turning a key press into the accelerator text the back-end understands.
// The press's code names the physical key by its place on a US keyboard, so
// the text does not depend on the keyboard layout in use.

export const MODIFIER_CODE_PATTERN = /^(Meta|Control|Alt|Shift|OS|CapsLock)(Left|Right)?$/;

export interface KeyPress {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

/** Null for a modifier key alone or a press without a code. */
export function keyEventToAccelerator(press: KeyPress): string | null {
  if (press.code === "" || MODIFIER_CODE_PATTERN.test(press.code)) return null;
  const parts: string[] = [];
  if (press.ctrlKey) parts.push("Control");
  if (press.altKey) parts.push("Alt");
  if (press.shiftKey) parts.push("Shift");
  if (press.metaKey) parts.push("Super");
  parts.push(press.code);
  return parts.join("+");
}
