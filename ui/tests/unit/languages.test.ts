import { describe, expect, it } from "vitest";
import { i18n, translate } from "../../src/i18n/i18n";
import { isUiLanguage, resolveUiLanguage } from "../../src/i18n/languages";
import de from "../../src/i18n/locales/de.json";
import en from "../../src/i18n/locales/en.json";
import es from "../../src/i18n/locales/es.json";

describe("resolveUiLanguage", () => {
  it.each([
    [null, ["de-AT", "en-US"], "de"],
    [null, ["fr-FR", "es-419"], "es"],
    [null, ["fr-FR", "es-ES"], "es"],
    [null, ["pt-BR", "fr"], "en"],
    [null, [], "en"],
    [null, ["EN-GB"], "en"],
    [null, ["de_DE", "es"], "es"],
    [null, ["de_DE"], "en"],
    [null, ["", "-x", "de"], "de"],
    [null, ["ES"], "es"],
    ["es", ["de-DE"], "es"],
    ["", ["de-DE"], "de"],
    ["fr", ["de-DE"], "fr"],
    [undefined, ["es-MX"], "es"],
  ])("stored %j, system %j gives %s", (stored, system, expected) => {
    expect(resolveUiLanguage(stored as string | null, system)).toBe(expected);
  });

  it("isUiLanguage accepts exactly the three codes", () => {
    expect(["de", "en", "es"].every(isUiLanguage)).toBe(true);
    expect([null, undefined, "", "fr", "EN", "de-DE", 1, {}].some(isUiLanguage)).toBe(false);
  });
});

describe("translate", () => {
  it.each([
    ["en", 1, "1 recording not sent yet"],
    ["en", 2, "2 recordings not sent yet"],
    ["en", 0, "0 recordings not sent yet"],
    ["de", 1, "1 Aufnahme noch nicht gesendet"],
    ["de", 2, "2 Aufnahmen noch nicht gesendet"],
    ["de", 0, "0 Aufnahmen noch nicht gesendet"],
    ["es", 1, "1 grabación sin enviar"],
    ["es", 2, "2 grabaciones sin enviar"],
    ["es", 0, "0 grabaciones sin enviar"],
  ])("%s: dictation.unsentWaiting with count %d", async (lang, count, expected) => {
    await i18n.changeLanguage(lang);
    expect(translate("dictation.unsentWaiting", { count })).toBe(expected);
  });

  it.each([
    ["en", "Last 25"],
    ["de", "Die letzten 25"],
    ["es", "Los últimos 25"],
  ])("%s: settings.historyEntries has one form", async (lang, expected) => {
    await i18n.changeLanguage(lang);
    expect(translate("settings.historyEntries", { count: 25 })).toBe(expected);
    expect(translate("settings.historyEntries", { count: 1 })).toBe(expected.replace("25", "1"));
  });

  it("fills placeholders as the lookup rules say", () => {
    // not passed: stays as written; passed without a value: nothing
    expect(translate("nav.withShortcut", { name: "Settings" })).toBe("Settings ({{shortcut}})");
    expect(translate("nav.withShortcut", { name: "Settings", shortcut: undefined })).toBe("Settings ()");
    expect(translate("errors.app")).toBe("Something went wrong: {{message}}");
    // numbers in plain form
    expect(translate("speech.part", { part: 2, parts: 10 })).toBe("Reading, part 2 of 10…");
    expect(translate("settings.speedValue", { speed: 1.25 })).toBe("1.25×");
    // values are not escaped and not looked at again
    const path = `C:/Users/a&b/<settings> "x".json`;
    expect(translate("notices.settingsRecovered", { path })).toBe(
      `Your settings file could not be read. It was set aside as ${path}, and the defaults apply.`,
    );
    expect(translate("errors.app", { message: "{{name}} and $t(nav.label) and {{message}}", name: "N" })).toBe(
      "Something went wrong: {{name}} and $t(nav.label) and {{message}}",
    );
  });

  it("falls back to English, then to the key", async () => {
    await i18n.changeLanguage("fr");
    expect(translate("nav.settings")).toBe("Settings");
    await i18n.changeLanguage("de");
    expect(translate("no.such.key")).toBe("no.such.key");
  });

  it("never shows a key in place of a text in any of the three languages", async () => {
    const leaves = (tree: object, prefix = ""): string[] =>
      Object.entries(tree).flatMap(([k, v]) =>
        typeof v === "string" ? [prefix + k] : leaves(v as object, `${prefix}${k}.`),
      );
    const catalogues = { en, de, es } as Record<string, object>;
    for (const lang of ["en", "de", "es"]) {
      await i18n.changeLanguage(lang);
      for (const key of leaves(en)) {
        const base = key.replace(/_(one|other)$/, "");
        const text = translate(base, base === key ? {} : { count: key.endsWith("_one") ? 1 : 2 });
        expect(text, `${lang} ${key}`).not.toBe(base);
        expect(text.length).toBeGreaterThan(0);
      }
      expect(leaves(catalogues[lang]).length).toBe(286);
    }
  });
});
