import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import de from "../../src/i18n/locales/de.json";
import en from "../../src/i18n/locales/en.json";
import es from "../../src/i18n/locales/es.json";

type Tree = { [k: string]: string | Tree };
const leaves = (tree: Tree, prefix = ""): [string, string][] =>
  Object.entries(tree).flatMap(([k, v]) => (typeof v === "string" ? [[prefix + k, v]] : leaves(v, `${prefix}${k}.`)));

const catalogues = { en: leaves(en), de: leaves(de), es: leaves(es) };
const PLACEHOLDER_NAMES = new Set([
  "count", "max", "message", "name", "number", "part", "parts", "path", "provider", "providers", "reason",
  "seconds", "shortcut", "size", "speed", "version",
]);
const placeholders = (s: string) => [...s.matchAll(/\{\{([^}]*)\}\}/g)].map((m) => m[1]).sort();

describe("text catalogues", () => {
  it("hold the same 286 keys in the same order in all three languages", () => {
    const keys = catalogues.en.map(([k]) => k);
    expect(keys.length).toBe(286);
    expect(catalogues.de.map(([k]) => k)).toStrictEqual(keys);
    expect(catalogues.es.map(([k]) => k)).toStrictEqual(keys);
    expect(keys.some((k) => k.includes(":"))).toBe(false);
  });

  it("have the groups in catalogue order with their sizes", () => {
    const sizes = Object.entries(en as Tree).map(([g, v]) => [g, leaves(v as Tree).length]);
    expect(sizes).toStrictEqual([
      ["nav", 6], ["titleBar", 2], ["dictation", 30], ["consent", 4], ["history", 13], ["providers", 5],
      ["llmProviders", 4], ["ttsProviders", 5], ["keyGroups", 5], ["keys", 18], ["ai", 28], ["speech", 14],
      ["settings", 92], ["notices", 11], ["errors", 49],
    ]);
  });

  it("use the same known placeholders in every language, and no empty text", () => {
    for (const [i, [key, text]] of catalogues.en.entries()) {
      const p = placeholders(text);
      for (const lang of ["de", "es"] as const) {
        const other = catalogues[lang][i][1];
        expect(other.length, `${lang} ${key}`).toBeGreaterThan(0);
        expect(placeholders(other), `${lang} ${key}`).toStrictEqual(p);
      }
      expect(text.length).toBeGreaterThan(0);
      for (const name of p) expect(PLACEHOLDER_NAMES.has(name), `${key}: {{${name}}}`).toBe(true);
    }
  });

  it("have one plural pair and no other device of the lookup", () => {
    const plural = catalogues.en.map(([k]) => k).filter((k) => /_(one|other|zero|few|many|two)$/.test(k));
    expect(plural).toStrictEqual(["dictation.unsentWaiting_one", "dictation.unsentWaiting_other"]);
    for (const [, text] of [...catalogues.en, ...catalogues.de, ...catalogues.es]) {
      expect(text).not.toMatch(/\$t\(|\{\{[^}]*,[^}]*\}\}|<\/?[a-z][^>]*>/i);
    }
  });

  it("name their texts in the catalogue's way for the error codes", () => {
    const withMessage = ["device", "playback", "fileUnreadable", "fileDamaged", "forbidden", "quota", "api", "keychain", "storage"];
    for (const [key, text] of catalogues.en.filter(([k]) => k.startsWith("errors.codes."))) {
      const code = key.slice("errors.codes.".length);
      const expected = withMessage.includes(code) ? ["message"] : code === "missingKey" ? ["name"] : [];
      expect(placeholders(text), key).toStrictEqual(expected);
    }
  });

  // The catalogues are generated from the product's text tables; when those
  // are at hand (TALVIO_TEXT_TABLES), the committed files must be exactly
  // what they give.
  const uiRoot = resolve(__dirname, "../..");
  const tables = process.env.TALVIO_TEXT_TABLES;
  it.skipIf(!tables || !existsSync(tables))("are what the text tables give", () => {
    const out = execFileSync("node", ["scripts/extract-texts.mjs", "--check"], { cwd: uiRoot, encoding: "utf8" });
    expect(out).toContain("286 keys");
  });
});
