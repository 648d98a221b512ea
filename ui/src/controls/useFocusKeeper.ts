// Keeps the keyboard focus in a list whose rows can disappear while one of
// them holds it: focus moves to the same control of the next row, else of the
// previous row, else to a fallback element.
import { useCallback, useEffect, useLayoutEffect, useRef, type RefObject } from "react";
import { listFocusables, markFocusMoved, moveFocus } from "./focus";

export type RowKey = string | number;

export interface FocusLocation {
  key: RowKey;
  control: number;
}

export function useFocusKeeper(
  keys: readonly RowKey[],
  fallback: RefObject<HTMLElement | null> | null | undefined,
): (key: RowKey) => (element: HTMLElement | null) => void {
  const rows = useRef(new Map<RowKey, HTMLElement>());
  const callbacks = useRef(new Map<RowKey, (element: HTMLElement | null) => void>());
  const remembered = useRef<FocusLocation | null>(null);
  const previous = useRef<readonly RowKey[]>(keys);

  const locateFocus = useCallback((element: Element | null): FocusLocation | null => {
    if (!element) return null;
    for (const [key, row] of rows.current) {
      if (row.contains(element)) {
        const index = listFocusables(row).indexOf(element as HTMLElement);
        return { key, control: index < 0 ? 0 : index };
      }
    }
    return null;
  }, []);

  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const onFocusIn = (e: FocusEvent) => {
      remembered.current = locateFocus(e.target as Element | null);
    };
    const onFocusOut = (e: FocusEvent) => {
      if (e.relatedTarget) return;
      const lost = e.target as Element | null;
      const timer = setTimeout(() => {
        timers.delete(timer);
        const location = remembered.current;
        if (!location || !lost || !lost.isConnected || document.activeElement !== document.body) return;
        // Focus was moved away from a row that is still there.
        if (rows.current.get(location.key)?.contains(lost)) remembered.current = null;
      }, 0);
      timers.add(timer);
    };
    const onClick = (e: MouseEvent) => {
      const target = e.target;
      if (!(target instanceof HTMLElement)) return;
      for (const row of rows.current.values()) {
        if (row.contains(target)) {
          markFocusMoved();
          return;
        }
      }
    };
    document.addEventListener("focusin", onFocusIn);
    document.addEventListener("focusout", onFocusOut);
    document.addEventListener("click", onClick, true);
    return () => {
      document.removeEventListener("focusin", onFocusIn);
      document.removeEventListener("focusout", onFocusOut);
      document.removeEventListener("click", onClick, true);
      for (const t of timers) clearTimeout(t);
    };
  }, [locateFocus]);

  useLayoutEffect(() => {
    const before = previous.current;
    previous.current = keys;
    if (!remembered.current) remembered.current = locateFocus(document.activeElement);
    const location = remembered.current;
    if (!location || keys.includes(location.key)) return;
    remembered.current = null;
    const active = document.activeElement;
    if (active && active !== document.body) return; // focus went somewhere on its own

    const at = before.indexOf(location.key);
    let successor: RowKey | undefined;
    for (let i = at + 1; i < before.length && successor === undefined; i++) {
      if (keys.includes(before[i])) successor = before[i];
    }
    for (let i = at - 1; i >= 0 && successor === undefined; i--) {
      if (keys.includes(before[i])) successor = before[i];
    }
    let target: HTMLElement | null = null;
    const row = successor === undefined ? undefined : rows.current.get(successor);
    if (row) {
      const focusables = listFocusables(row);
      if (focusables.length > 0) target = focusables[Math.min(location.control, focusables.length - 1)];
    }
    moveFocus(target ?? fallback?.current ?? null);
  }, [keys, fallback, locateFocus]);

  return useCallback((key: RowKey) => {
    let callback = callbacks.current.get(key);
    if (!callback) {
      callback = (element: HTMLElement | null) => {
        if (element) rows.current.set(key, element);
        else rows.current.delete(key);
      };
      callbacks.current.set(key, callback);
    }
    return callback;
  }, []);
}
