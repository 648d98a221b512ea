// True from any key or pointer press anywhere in the page until `ms`
// milliseconds have passed without another one.
import { useEffect, useState } from "react";

export const RECENT_INPUT_MS = 60_000;

export function useRecentInput(ms: number): boolean {
  const [recent, setRecent] = useState(false);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const onInput = () => {
      setRecent(true);
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        setRecent(false);
      }, ms);
    };
    // Capturing: seen before any element can stop it.
    window.addEventListener("keydown", onInput, true);
    window.addEventListener("pointerdown", onInput, true);
    return () => {
      window.removeEventListener("keydown", onInput, true);
      window.removeEventListener("pointerdown", onInput, true);
      if (timer !== null) clearTimeout(timer);
    };
  }, [ms]);
  return recent;
}
