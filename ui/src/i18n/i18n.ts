// The page's one translation instance with the three built-in catalogues.
import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import de from "./locales/de.json";
import en from "./locales/en.json";
import es from "./locales/es.json";
import { FALLBACK_LANGUAGE } from "./languages";
import { PART_ERROR_TEXTS } from "./partTexts";

export const resources = {
  de: { translation: { ...de, partError: PART_ERROR_TEXTS.de } },
  en: { translation: { ...en, partError: PART_ERROR_TEXTS.en } },
  es: { translation: { ...es, partError: PART_ERROR_TEXTS.es } },
} as const;

export const i18n = i18next.createInstance();

export async function initI18n(language: string): Promise<void> {
  if (i18n.isInitialized) {
    await i18n.changeLanguage(language);
    return;
  }
  await i18n.use(initReactI18next).init({
    resources,
    lng: language,
    fallbackLng: FALLBACK_LANGUAGE,
    ns: ["translation"],
    defaultNS: "translation",
    keySeparator: ".",
    nsSeparator: false,
    returnNull: false,
    returnEmptyString: false,
    initAsync: false,
    interpolation: {
      // Texts are always rendered as text nodes, so values go in as they are.
      escapeValue: false,
      // An inserted value is not searched again for placeholders or key references.
      skipOnVariables: true,
    },
    react: { useSuspense: false },
  });
}

/** A key's text in the current language, with its placeholders filled. */
export function translate(key: string, params?: Record<string, unknown>): string {
  return i18n.t(key, params ?? {}) as string;
}
