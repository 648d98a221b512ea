import type { ResolvedTheme } from "../ipc/types";

/** "system" follows the system's dark mode; "light" and "dark" stay as they are. */
export function resolveTheme(theme: string, systemDark: boolean): ResolvedTheme | string {
  if (theme === "system") return systemDark ? "dark" : "light";
  return theme;
}

export const DARK_QUERY = "(prefers-color-scheme: dark)";
