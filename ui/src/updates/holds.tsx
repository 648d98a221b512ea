// Holds that keep the updater waiting while some part of the page has work
// in flight that a restart would lose.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

interface HoldValue {
  active: boolean;
  /** Starts one hold; the answered operation ends it (once). */
  hold: () => () => void;
}

const HoldContext = createContext<HoldValue | null>(null);
HoldContext.displayName = "UpdateHoldProvider";

export function UpdateHoldProvider({ children }: { children?: ReactNode }) {
  const [count, setCount] = useState(0);
  const hold = useCallback(() => {
    setCount((c) => c + 1);
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      setCount((c) => c - 1);
    };
  }, []);
  const value = useMemo(() => ({ active: count > 0, hold }), [count, hold]);
  return <HoldContext.Provider value={value}>{children}</HoldContext.Provider>;
}

/** True while any hold is in force; false without a provider. */
export function useUpdateHeld(): boolean {
  return useContext(HoldContext)?.active ?? false;
}

/** Keeps one hold in force while `condition` is true and the caller is mounted. */
export function useUpdateHold(condition: boolean): void {
  const hold = useContext(HoldContext)?.hold;
  useEffect(() => {
    if (!condition || !hold) return;
    return hold();
  }, [condition, hold]);
}
