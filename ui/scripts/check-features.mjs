#!/usr/bin/env node
// Fails when the built page uses CSS or JavaScript that the desktop shell's
// web engine (Chromium 102) does not have, or when the build is not one host
// page naming one entry script and one style sheet, without inline script,
// beside the chunks the entry imports on demand.
//
// Usage: node scripts/check-features.mjs [DIST_DIR]
import { readFileSync, readdirSync, existsSync } from "node:fs";
import { join, resolve } from "node:path";

// Each rule: a pattern and the engine version that first has the feature.
export const CSS_RULES = [
  { name: "color-mix()", re: /color-mix\(/, since: 111 },
  { name: "oklch()/oklab()", re: /\bokl(?:ch|ab)\(/, since: 111 },
  { name: "lab()/lch()", re: /(?<![\w-])l(?:ab|ch)\(/, since: 111 },
  { name: "light-dark()", re: /light-dark\(/, since: 123 },
  { name: "relative colour syntax", re: /\b(?:rgb|hsl)a?\(\s*from\b/, since: 119 },
  { name: "media range syntax", re: /@media[^{]*\(\s*[\w-]+\s*[<>]=?/, since: 104 },
  { name: "media range syntax (value first)", re: /@media[^{]*\([^)]*[<>]=?\s*[\w-]+\s*\)/, since: 104 },
  { name: "standalone scale property", re: /(?:^|[;{\s])scale\s*:/, since: 104 },
  { name: "standalone translate property", re: /(?:^|[;{\s])translate\s*:/, since: 104 },
  { name: "standalone rotate property", re: /(?:^|[;{\s])rotate\s*:/, since: 104 },
  { name: ":has()", re: /:has\(/, since: 105 },
  { name: "@container", re: /@container\b/, since: 105 },
  { name: "container-type", re: /(?:^|[;{\s])container(?:-type|-name)?\s*:/, since: 105 },
  { name: "CSS nesting", re: /\{[^{}]*&[^{}]*\{/, since: 112 },
  { name: "@scope", re: /@scope\b/, since: 118 },
  { name: "@starting-style", re: /@starting-style\b/, since: 117 },
  { name: "dynamic viewport units", re: /\d(?:dvh|svh|lvh|dvw|svw|lvw)\b/, since: 108 },
  { name: "text-wrap", re: /text-wrap\s*:/, since: 114 },
  { name: "subgrid", re: /\bsubgrid\b/, since: 117 },
  { name: "field-sizing", re: /field-sizing\s*:/, since: 123 },
];

export const JS_RULES = [
  { name: "Array.prototype.toSorted", re: /\.toSorted\(/, since: 110 },
  { name: "Array.prototype.toReversed", re: /\.toReversed\(/, since: 110 },
  { name: "Array.prototype.toSpliced", re: /\.toSpliced\(/, since: 110 },
  { name: "Array.prototype.with", re: /\]\.with\(|\bArray\.prototype\.with\b/, since: 110 },
  { name: "Array.prototype.findLast", re: /\.findLast(?:Index)?\(/, since: 97, ok: true },
  { name: "Object.groupBy", re: /\bObject\.groupBy\b/, since: 117 },
  { name: "Map.groupBy", re: /\bMap\.groupBy\b/, since: 117 },
  { name: "Promise.withResolvers", re: /\bPromise\.withResolvers\b/, since: 119 },
  { name: "Array.fromAsync", re: /\bArray\.fromAsync\b/, since: 121 },
  { name: "Set methods", re: /\.(?:symmetricDifference|isSubsetOf|isSupersetOf|isDisjointFrom)\(/, since: 122 },
  { name: "String.prototype.isWellFormed", re: /\.(?:isWellFormed|toWellFormed)\(/, since: 111 },
  { name: "Iterator helpers", re: /\bIterator\.from\b|\bIterator\.prototype\b/, since: 122 },
  { name: "RegExp.escape", re: /\bRegExp\.escape\b/, since: 136 },
  { name: "Promise.try", re: /\bPromise\.try\b/, since: 128 },
  { name: "Error.isError", re: /\bError\.isError\b/, since: 134 },
  { name: "Element.checkVisibility", re: /\.checkVisibility\(/, since: 105 },
  { name: "CSS.supports selector()", re: /selector\(:has/, since: 105 },
].filter((r) => !r.ok);

export function findViolations(text, rules) {
  const found = [];
  for (const rule of rules) {
    const m = rule.re.exec(text);
    if (m) {
      const at = m.index;
      found.push({ ...rule, excerpt: text.slice(Math.max(0, at - 40), at + 60).replace(/\s+/g, " ") });
    }
  }
  return found;
}

export function checkDist(dist) {
  const problems = [];
  const html = readFileSync(join(dist, "index.html"), "utf8");
  const assets = existsSync(join(dist, "assets")) ? readdirSync(join(dist, "assets")) : [];
  const scripts = assets.filter((f) => f.endsWith(".js"));
  const styles = assets.filter((f) => f.endsWith(".css"));
  const others = assets.filter((f) => !f.endsWith(".js") && !f.endsWith(".css"));
  // The host page names the entry only; the other scripts are its chunks.
  const named = [...html.matchAll(/<script\b[^>]*\bsrc="\/assets\/([^"]+)"/g)].map((m) => m[1]);
  if (named.length !== 1) problems.push(`expected the host page to name one entry script, found ${named.length}`);
  if (scripts.length === 0) problems.push("expected an entry script in assets/, found none");
  if (styles.length !== 1) problems.push(`expected one style sheet in assets/, found ${styles.length}`);
  if (others.length) problems.push(`unexpected files in assets/: ${others.join(", ")}`);
  // The shell admits the one page script by its hash; anything inline would not run.
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
    if (!/\bsrc=/.test(m[1]) || m[2].trim() !== "") problems.push("index.html has an inline script");
  }
  if (/<style\b/.test(html) || /\sstyle=/.test(html)) problems.push("index.html has an inline style");
  if (/\son\w+=/.test(html)) problems.push("index.html has an inline event handler");
  for (const s of named) {
    if (!scripts.includes(s)) problems.push(`index.html names assets/${s}, which is not there`);
  }
  for (const s of scripts) {
    for (const v of findViolations(readFileSync(join(dist, "assets", s), "utf8"), JS_RULES)) {
      problems.push(`${s}: ${v.name} (Chromium ${v.since}+): …${v.excerpt}…`);
    }
  }
  for (const s of styles) {
    if (!html.includes(`/assets/${s}`)) problems.push(`index.html does not name assets/${s}`);
    for (const v of findViolations(readFileSync(join(dist, "assets", s), "utf8"), CSS_RULES)) {
      problems.push(`${s}: ${v.name} (Chromium ${v.since}+): …${v.excerpt}…`);
    }
  }
  return problems;
}

const invokedDirectly = process.argv[1] && resolve(process.argv[1]) === resolve(new URL(import.meta.url).pathname);
if (invokedDirectly) {
  const dist = resolve(process.argv[2] ?? "dist");
  const problems = checkDist(dist);
  if (problems.length) {
    for (const p of problems) console.error(`check-features: ${p}`);
    console.error(`check-features: ${problems.length} problem(s) in ${dist}`);
    process.exit(1);
  }
  const chunks = readdirSync(join(dist, "assets")).filter((f) => f.endsWith(".js")).length - 1;
  console.log(`check-features: ${dist} uses only what Chromium 102 has (1 entry script, ${chunks} chunks, 1 style sheet)`);
}
