#!/usr/bin/env node
// Builds the three text catalogues (src/i18n/locales/{en,de,es}.json) from the
// product's text tables. The tables are markdown rows of the form
//   | `group.key` | "English" | "German" | "Spanish" |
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
const outDir = join(uiRoot, "src", "i18n", "locales");
const LANGS = ["en", "de", "es"];

function argValue(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}
const checkOnly = process.argv.includes("--check");

function fail(msg) {
  console.error(`extract-texts: ${msg}`);
  process.exit(1);
}

const source = argValue("--source") ?? process.env.TALVIO_TEXT_TABLES;
if (!source) fail("say where the text tables are: --source DIR or TALVIO_TEXT_TABLES");
const sourceDir = resolve(repoRoot, source);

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

function findSection(all, suffix) {
  for (const [title, lines] of all) if (title.endsWith(suffix)) return lines;
  fail(`no section titled "…${suffix}" in ${sourceDir}`);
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
    if (!/^[A-Za-z][A-Za-z0-9_.]*$/.test(key)) fail(`${label} line ${n + 1}: bad key ${key}`);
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

const files = readdirSync(sourceDir).filter((f) => f.endsWith(".md")).sort();
const all = new Map();
for (const f of files) for (const [t, l] of sections(readFileSync(join(sourceDir, f), "utf8"))) all.set(t, l);

const lookup = findSection(all, "Interface languages and text lookup");
const settingsRows = textRows(findSection(all, "Texts of the settings panes"), "settings texts");
const otherRows = textRows(findSection(all, "Text catalogue"), "text catalogue");
const groups = groupCounts(lookup);
if (groups.length === 0) fail("the table of groups was not found");

const rows = [...otherRows, ...settingsRows];
const seen = new Set();
for (const r of rows) {
  if (seen.has(r.key)) fail(`key ${r.key} appears twice`);
  seen.add(r.key);
}

// Catalogue order: groups in the order of the group table, keys in table order.
const ordered = [];
for (const g of groups) {
  const inGroup = rows.filter((r) => r.key.split(".")[0] === g.name);
  if (inGroup.length !== g.count) fail(`group ${g.name}: ${inGroup.length} texts, the group table says ${g.count}`);
  ordered.push(...inGroup);
}
if (ordered.length !== rows.length) {
  const known = new Set(groups.map((g) => g.name));
  fail(`texts outside the known groups: ${rows.filter((r) => !known.has(r.key.split(".")[0])).map((r) => r.key).join(", ")}`);
}

const placeholders = (s) => [...s.matchAll(/\{\{([^}]*)\}\}/g)].map((m) => m[1]).sort().join(",");
for (const r of ordered) {
  for (const l of LANGS) if (r[l].length === 0) fail(`${r.key} (${l}) is empty`);
  const p = placeholders(r.en);
  for (const l of LANGS) if (placeholders(r[l]) !== p) fail(`${r.key}: placeholders differ between en and ${l}`);
}

function tree(lang) {
  const root = {};
  for (const r of ordered) {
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
}

mkdirSync(outDir, { recursive: true });
let stale = false;
for (const l of LANGS) {
  const file = join(outDir, `${l}.json`);
  const text = JSON.stringify(tree(l), null, 2) + "\n";
  if (checkOnly) {
    let current = "";
    try {
      current = readFileSync(file, "utf8");
    } catch {
      /* missing counts as stale */
    }
    if (current !== text) {
      console.error(`extract-texts: ${file} is not what the text tables give`);
      stale = true;
    }
  } else {
    writeFileSync(file, text);
  }
}
if (stale) process.exit(1);
console.log(`extract-texts: ${ordered.length} keys in ${groups.length} groups, ${LANGS.join(", ")}${checkOnly ? " (checked)" : ""}`);
