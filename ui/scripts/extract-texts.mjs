#!/usr/bin/env node
// Builds the three text catalogues (src/i18n/locales/{en,de,es}.json) from the
// product's text tables and the project's own texts. The tables are markdown
// rows of the form
//   | `group.key` | "English" | "German" | "Spanish" |
// The project's own texts (scripts/own-texts.json, beside this script) are
// texts the page has that the tables do not, or has worded otherwise; they
// win over the tables, so a regeneration never brings an old wording back
// nor drops a text the page shows. Each entry is keyed by its full key:
//   "group.key": { "en": "…", "de": "…", "es": "…" }            its own wording
//   "group.key": { "after": "group.other", "en": …, … }          a text the tables lack,
//                                                                placed after another of its group
// The generated files are committed; the page never needs the tables itself.
//
// Usage: node scripts/extract-texts.mjs [--source DIR] [--check]
//   --source DIR  folder with the text tables (else $TALVIO_TEXT_TABLES)
//   --check       do not write; fail when the committed catalogues differ
import { readFileSync, writeFileSync, readdirSync, mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const uiRoot = resolve(here, "..");
const repoRoot = resolve(uiRoot, "..");
export const LANGS = ["en", "de", "es"];
export const OWN_TEXTS = join(here, "own-texts.json");
const KEY = /^[A-Za-z][A-Za-z0-9_.]*$/;

class TextsError extends Error {}
const fail = (msg) => {
  throw new TextsError(msg);
};

// Sections are level-1 headings; the texts live in two of them, found by title.
function sections(markdown) {
  const out = new Map();
  let title = null;
  let lines = [];
  for (const line of markdown.split("\n")) {
    if (line.startsWith("# ")) {
      if (title) out.set(title, lines);
      title = line.slice(2).trim();
      lines = [];
    } else if (title) {
      lines.push(line);
    }
  }
  if (title) out.set(title, lines);
  return out;
}

function unquote(cell, where) {
  const c = cell.trim();
  if (c.length < 2 || !c.startsWith('"') || !c.endsWith('"')) fail(`${where}: cell is not a quoted text: ${c}`);
  return c.slice(1, -1);
}

// Rows of the four-column text tables, in the order they appear.
function textRows(lines, label) {
  const rows = [];
  for (const [n, raw] of lines.entries()) {
    const line = raw.trim();
    if (!line.startsWith("| `")) continue;
    const cells = line.replace(/^\|/, "").replace(/\|$/, "").split(" | ");
    if (cells.length !== 4) continue; // another kind of table (e.g. group counts)
    const key = cells[0].trim().replace(/^`|`$/g, "");
    if (!KEY.test(key)) fail(`${label} line ${n + 1}: bad key ${key}`);
    const where = `${label} ${key}`;
    rows.push({ key, en: unquote(cells[1], where), de: unquote(cells[2], where), es: unquote(cells[3], where) });
  }
  return rows;
}

// The table of groups: | `group` | count | shown by |
function groupCounts(lines) {
  const groups = [];
  for (const raw of lines) {
    const m = /^\| `([A-Za-z]+)` \| (\d+) \|/.exec(raw.trim());
    if (m) groups.push({ name: m[1], count: Number(m[2]) });
  }
  return groups;
}

const groupOf = (key) => key.split(".")[0];

/**
 * The tables' texts in catalogue order (groups in the order of the group
 * table, keys in table order), checked against the group table.
 */
export function readTables(sourceDir) {
  let files;
  try {
    files = readdirSync(sourceDir).filter((f) => f.endsWith(".md")).sort();
  } catch (e) {
    fail(`cannot read the text tables in ${sourceDir}: ${e.message}`);
  }
  const all = new Map();
  for (const f of files) for (const [t, l] of sections(readFileSync(join(sourceDir, f), "utf8"))) all.set(t, l);
  const findSection = (suffix) => {
    for (const [title, lines] of all) if (title.endsWith(suffix)) return lines;
    fail(`no section titled "…${suffix}" in ${sourceDir}`);
  };

  const lookup = findSection("Interface languages and text lookup");
  const settingsRows = textRows(findSection("Texts of the settings panes"), "settings texts");
  const otherRows = textRows(findSection("Text catalogue"), "text catalogue");
  const groups = groupCounts(lookup);
  if (groups.length === 0) fail("the table of groups was not found");

  const rows = [...otherRows, ...settingsRows];
  const seen = new Set();
  for (const r of rows) {
    if (seen.has(r.key)) fail(`key ${r.key} appears twice`);
    seen.add(r.key);
  }

  const ordered = [];
  for (const g of groups) {
    const inGroup = rows.filter((r) => groupOf(r.key) === g.name);
    if (inGroup.length !== g.count) fail(`group ${g.name}: ${inGroup.length} texts, the group table says ${g.count}`);
    ordered.push(...inGroup);
  }
  if (ordered.length !== rows.length) {
    const known = new Set(groups.map((g) => g.name));
    fail(`texts outside the known groups: ${rows.filter((r) => !known.has(groupOf(r.key))).map((r) => r.key).join(", ")}`);
  }
  return ordered;
}

/** The project's own texts as written in their file, checked for form. */
export function readOwnTexts(file = OWN_TEXTS) {
  let own;
  try {
    own = JSON.parse(readFileSync(file, "utf8"));
  } catch (e) {
    fail(`cannot read the project's own texts (${file}): ${e.message}`);
  }
  if (own === null || typeof own !== "object" || Array.isArray(own)) fail(`${file}: not an object of texts by key`);
  return own;
}

/**
 * The catalogue's rows: the tables' rows with the project's own wording in
 * place of theirs, and the project's own texts placed after the key each
 * names. Returns the rows and what the own texts did (`worded`: keys whose
 * text replaced the tables'; `added`: keys the tables lack; `inTables`:
 * added texts the tables now have too, which keep the project's wording at
 * the tables' place).
 */
export function mergeOwnTexts(tableRows, own) {
  const rows = tableRows.map((r) => ({ ...r }));
  const worded = [];
  const added = [];
  const inTables = [];
  for (const [key, entry] of Object.entries(own)) {
    const where = `own text ${key}`;
    if (!KEY.test(key)) fail(`${where}: bad key`);
    if (entry === null || typeof entry !== "object" || Array.isArray(entry)) fail(`${where}: not an object`);
    const unknown = Object.keys(entry).filter((f) => f !== "after" && !LANGS.includes(f));
    if (unknown.length > 0) fail(`${where}: unknown field ${unknown.join(", ")}`);
    for (const l of LANGS) if (typeof entry[l] !== "string") fail(`${where}: no ${l} text`);
    const texts = Object.fromEntries(LANGS.map((l) => [l, entry[l]]));

    const at = rows.findIndex((r) => r.key === key);
    if (at >= 0) {
      Object.assign(rows[at], texts);
      (entry.after === undefined ? worded : inTables).push(key);
      continue;
    }
    if (entry.after === undefined) fail(`${where}: the tables have no such key; say after which key it goes ("after")`);
    const after = rows.findIndex((r) => r.key === entry.after);
    if (after < 0) fail(`${where}: goes after ${entry.after}, which is neither in the tables nor an own text before it`);
    if (groupOf(entry.after) !== groupOf(key)) fail(`${where}: goes after ${entry.after}, which is in another group`);
    rows.splice(after + 1, 0, { key, ...texts });
    added.push(key);
  }
  return { rows, worded, added, inTables };
}

const placeholders = (s) => [...s.matchAll(/\{\{([^}]*)\}\}/g)].map((m) => m[1]).sort().join(",");

/** The three catalogues' file contents, by language. */
export function catalogueFiles(rows) {
  for (const r of rows) {
    for (const l of LANGS) if (r[l].length === 0) fail(`${r.key} (${l}) is empty`);
    const p = placeholders(r.en);
    for (const l of LANGS) if (placeholders(r[l]) !== p) fail(`${r.key}: placeholders differ between en and ${l}`);
  }
  const tree = (lang) => {
    const root = {};
    for (const r of rows) {
      const parts = r.key.split(".");
      let node = root;
      for (const p of parts.slice(0, -1)) {
        if (typeof node[p] === "string") fail(`${r.key}: ${p} is both a text and a group`);
        node = node[p] ??= {};
      }
      const leaf = parts[parts.length - 1];
      if (leaf in node) fail(`${r.key} is both a text and a group`);
      node[leaf] = r[lang];
    }
    return root;
  };
  return Object.fromEntries(LANGS.map((l) => [l, JSON.stringify(tree(l), null, 2) + "\n"]));
}

/**
 * Writes the catalogues into `outDir` (or, with `check`, compares them with
 * what is there). Returns the lines to print and whether all is well.
 */
export function extractTexts({ sourceDir, ownFile = OWN_TEXTS, outDir, check = false }) {
  const { rows, worded, added, inTables } = mergeOwnTexts(readTables(sourceDir), readOwnTexts(ownFile));
  const files = catalogueFiles(rows);
  const errors = [];
  if (!check) mkdirSync(outDir, { recursive: true });
  for (const l of LANGS) {
    const file = join(outDir, `${l}.json`);
    if (!check) {
      writeFileSync(file, files[l]);
      continue;
    }
    let current = "";
    try {
      current = readFileSync(file, "utf8");
    } catch {
      /* missing counts as stale */
    }
    if (current !== files[l]) errors.push(`${file} is not what the text tables and the project's own texts give`);
  }
  const groups = new Set(rows.map((r) => groupOf(r.key))).size;
  const lines = [
    `${rows.length} keys in ${groups} groups, ${LANGS.join(", ")}${check ? " (checked)" : ""}; ` +
      `own texts: ${worded.length} worded otherwise, ${added.length} added`,
  ];
  if (inTables.length > 0) {
    lines.push(`the tables now have ${inTables.join(", ")} too: the own wording stays, at the tables' place (drop "after")`);
  }
  return { ok: errors.length === 0, lines, errors };
}

const invokedDirectly = process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url);
if (invokedDirectly) {
  const argValue = (name) => {
    const i = process.argv.indexOf(name);
    return i >= 0 ? process.argv[i + 1] : undefined;
  };
  try {
    const source = argValue("--source") ?? process.env.TALVIO_TEXT_TABLES;
    if (!source) fail("say where the text tables are: --source DIR or TALVIO_TEXT_TABLES");
    const { ok, lines, errors } = extractTexts({
      sourceDir: resolve(repoRoot, source),
      outDir: join(uiRoot, "src", "i18n", "locales"),
      check: process.argv.includes("--check"),
    });
    for (const e of errors) console.error(`extract-texts: ${e}`);
    for (const l of lines) console.log(`extract-texts: ${l}`);
    process.exit(ok ? 0 : 1);
  } catch (e) {
    if (!(e instanceof TextsError)) throw e;
    console.error(`extract-texts: ${e.message}`);
    process.exit(1);
  }
}
