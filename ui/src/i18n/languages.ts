// The interface languages and how the page picks one.
import type { UiLanguage } from "../ipc/types";

export const UI_LANGUAGES: readonly UiLanguage[] = ["de", "en", "es"];

/** Each language's own name, shown untranslated in every interface language. */
export const UI_LANGUAGE_NAMES: Readonly<Record<UiLanguage, string>> = {
  de: "Deutsch",
  en: "English",
  es: "Español",
};

export const FALLBACK_LANGUAGE: UiLanguage = "en";

export function isUiLanguage(value: unknown): value is UiLanguage {
  return typeof value === "string" && (UI_LANGUAGES as readonly string[]).includes(value);
}

/**
 * The stored choice when there is one, else the first system language whose
 * primary subtag is an interface language, else English.
 */
export function resolveUiLanguage(stored: string | null | undefined, systemLanguages: readonly string[]): string {
  if (typeof stored === "string" && stored.length > 0) return stored;
  for (const tag of systemLanguages) {
    const lower = tag.toLowerCase();
    const dash = lower.indexOf("-");
    const primary = dash >= 0 ? lower.slice(0, dash) : lower;
    if (primary.length > 0 && isUiLanguage(primary)) return primary;
  }
  return FALLBACK_LANGUAGE;
}

/** The web view's preferred languages, most preferred first. */
export function systemLanguages(): readonly string[] {
  if (typeof navigator === "undefined") return [];
  if (navigator.languages && navigator.languages.length > 0) return navigator.languages;
  return navigator.language ? [navigator.language] : [];
}
