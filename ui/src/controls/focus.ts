// Page-wide focus rules: what counts as focusable, the Enter-key guard, and
// the one way the page moves focus by script.

export const FOCUSABLE_SELECTOR = "button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])";

export function listFocusables(container: Element): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE_SELECTOR));
}

// When the page moves focus while Enter is held (a row removed by Enter, focus
// handed to the next row), the auto-repeated key-downs must not act on the
// element that received focus.
export const enterGuard = { down: false, dropping: false, cmdCameUp: false };

function clearGuard(): void {
  enterGuard.down = false;
  enterGuard.dropping = false;
  enterGuard.cmdCameUp = false;
}

function onKeyDown(e: KeyboardEvent): void {
  if (e.key !== "Enter" || e.metaKey) return;
  if (enterGuard.dropping) {
    if (!enterGuard.cmdCameUp || e.repeat) {
      e.preventDefault();
      return;
    }
    // A fresh press after Meta came up: the lost key-up of Enter ends the guard.
    enterGuard.dropping = false;
  }
  enterGuard.down = true;
  if (!e.repeat) enterGuard.cmdCameUp = false;
}

function onKeyUp(e: KeyboardEvent): void {
  if (e.key === "Enter") clearGuard();
  else if (e.key === "Meta") enterGuard.cmdCameUp = true;
}

let installed = false;

/** Installs the guard once for the life of the page (capture phase, before any element). */
export function installEnterGuard(): void {
  if (installed) return;
  installed = true;
  document.addEventListener("keydown", onKeyDown, true);
  document.addEventListener("keyup", onKeyUp, true);
  window.addEventListener("blur", clearGuard);
}

export function markFocusMoved(): void {
  if (enterGuard.down) enterGuard.dropping = true;
}

export function moveFocus(element: HTMLElement | null | undefined): void {
  if (!element) return;
  element.focus();
  markFocusMoved();
}
