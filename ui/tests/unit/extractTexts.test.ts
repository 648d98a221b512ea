// The catalogue generator: the tables' texts, with the project's own texts
// kept across a regeneration (its own wording in place of the tables', its
// own keys where it placed them), and a clear refusal of own texts it
// cannot place.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
// @ts-expect-error plain JavaScript build script without type declarations
import { extractTexts, OWN_TEXTS, readOwnTexts } from "../../scripts/extract-texts.mjs";
import de from "../../src/i18n/locales/de.json";
import en from "../../src/i18n/locales/en.json";
import es from "../../src/i18n/locales/es.json";

type Own = Record<string, { after?: string; en: string; de: string; es: string }>;

const row = (key: string, text: string) => `| \`${key}\` | "${text}" | "${text} (de)" | "${text} (es)" |`;
const TABLES = [
  "# 1 Interface languages and text lookup",
  "| Group | Texts | Shown by |",
  "| `notices` | 2 | the notices |",
  "| `errors` | 2 | every error |",
  "| `settings` | 1 | the panes |",
  "",
  "# 2 Texts of the settings panes",
  row("settings.title", "Settings"),
  "",
  "# 3 Text catalogue",
  row("notices.draftLost", "Your text from before the update could not be restored."),
  row("notices.dismiss", "Dismiss"),
  row("errors.codes.noRecording", "That recording no longer exists."),
  row("errors.codes.missingKey", "Add a key for {{name}} first."),
  "",
].join("\n");

const texts = (en: string, after?: string) => ({ ...(after ? { after } : {}), en, de: `${en} (de)`, es: `${en} (es)` });

let dir: string;
beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), "texts-"));
  writeFileSync(join(dir, "tables.md"), TABLES);
});
afterEach(() => rmSync(dir, { recursive: true, force: true }));

function run(own: Own, { check = false, tables = TABLES } = {}) {
  writeFileSync(join(dir, "tables.md"), tables);
  writeFileSync(join(dir, "own.json"), JSON.stringify(own));
  return extractTexts({ sourceDir: dir, ownFile: join(dir, "own.json"), outDir: join(dir, "out"), check });
}
const written = (lang: string) => JSON.parse(readFileSync(join(dir, "out", `${lang}.json`), "utf8"));

describe("extract-texts", () => {
  it("keeps the project's own wording and its own keys where it placed them; the tables give the rest", () => {
    const own: Own = {
      "notices.draftLost": texts("Your earlier text could not be restored."),
      "notices.textsUnkept": texts("Your texts are not being saved.", "notices.draftLost"),
      "notices.recordingsUnkept": texts("Some recordings could not be saved.", "notices.textsUnkept"),
      "errors.codes.alreadySending": texts("That recording is being sent already.", "errors.codes.noRecording"),
    };
    const result = run(own);
    expect(result.ok).toBe(true);
    expect(result.lines).toEqual(["8 keys in 3 groups, en, de, es; own texts: 1 worded otherwise, 3 added"]);
    expect(written("en")).toStrictEqual({
      notices: {
        draftLost: "Your earlier text could not be restored.",
        textsUnkept: "Your texts are not being saved.",
        recordingsUnkept: "Some recordings could not be saved.",
        dismiss: "Dismiss",
      },
      errors: {
        codes: {
          noRecording: "That recording no longer exists.",
          alreadySending: "That recording is being sent already.",
          missingKey: "Add a key for {{name}} first.",
        },
      },
      settings: { title: "Settings" },
    });
    expect(written("de").notices.draftLost).toBe("Your earlier text could not be restored. (de)");
    expect(written("es").errors.codes.alreadySending).toBe("That recording is being sent already. (es)");

    // What it wrote passes its check; a text changed in a catalogue by hand
    // (not in the own texts) does not, and the check names the file.
    expect(run(own, { check: true }).ok).toBe(true);
    const file = join(dir, "out", "de.json");
    writeFileSync(file, readFileSync(file, "utf8").replace("Dismiss (de)", "Schließen"));
    expect(run(own, { check: true })).toMatchObject({ ok: false, errors: [expect.stringContaining(file)] });
  });

  it("once the tables have an added key too, the own wording stays at the tables' place and the run says so", () => {
    const tables = TABLES.replace("| `notices` | 2 |", "| `notices` | 3 |").replace(
      row("notices.dismiss", "Dismiss"),
      `${row("notices.dismiss", "Dismiss")}\n${row("notices.textsUnkept", "Texts are not saved.")}`,
    );
    const result = run({ "notices.textsUnkept": texts("Your texts are not being saved.", "notices.draftLost") }, { tables });
    expect(result.ok).toBe(true);
    expect(result.lines[1]).toContain("notices.textsUnkept");
    expect(Object.entries(written("en").notices)).toStrictEqual([
      ["draftLost", "Your text from before the update could not be restored."],
      ["dismiss", "Dismiss"],
      ["textsUnkept", "Your texts are not being saved."],
    ]);
  });

  it.each([
    ["a new key without a place", { "notices.textsUnkept": texts("A text.") }, /notices\.textsUnkept: the tables have no such key; say after which key/],
    ["a place after a missing key", { "notices.textsUnkept": texts("A text.", "notices.gone") }, /goes after notices\.gone, which is neither in the tables/],
    ["a place in another group", { "notices.textsUnkept": texts("A text.", "errors.codes.noRecording") }, /which is in another group/],
    ["a language missing", { "notices.dismiss": { en: "Close", de: "Schließen" } }, /notices\.dismiss: no es text/],
    ["a misspelt field", { "notices.dismiss": { ...texts("Close"), afer: "notices.draftLost" } }, /notices\.dismiss: unknown field afer/],
    ["placeholders that differ", { "errors.codes.missingKey": { ...texts("Add a key for {{name}}."), de: "Schlüssel fehlt." } }, /missingKey: placeholders differ between en and de/],
    ["an empty text", { "notices.dismiss": texts("") }, /notices\.dismiss \(en\) is empty/],
    ["a bad key", { "bad key": texts("A text.") }, /own text bad key: bad key/],
  ])("refuses %s, and writes nothing", (_, own, message) => {
    expect(() => run(own as Own)).toThrow(message);
    expect(() => readFileSync(join(dir, "out", "en.json"))).toThrow();
  });

  it("the project's own texts are in the committed catalogues, in all three languages", () => {
    const own = readOwnTexts(OWN_TEXTS) as Own;
    const at = (tree: unknown, key: string) => key.split(".").reduce((node: any, part) => node?.[part], tree);
    expect(Object.keys(own).length).toBeGreaterThan(0);
    for (const [key, entry] of Object.entries(own)) {
      expect([at(en, key), at(de, key), at(es, key)], key).toStrictEqual([entry.en, entry.de, entry.es]);
    }
  });
});
