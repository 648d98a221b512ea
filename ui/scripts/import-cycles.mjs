// Lists the import circles among the page's own modules (type-only imports
// included: they tie two files together as much as any other). Prints one
// circle a line, shortest first, and exits 1 when there is any.
//   node scripts/import-cycles.mjs [folder]   (default: src)
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import ts from "typescript";

const root = resolve(import.meta.dirname, "..");
const folder = resolve(root, process.argv[2] ?? "src");

function files(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return files(path);
    return /\.(ts|tsx)$/.test(e.name) && !e.name.endsWith(".d.ts") ? [path] : [];
  });
}

const options = { moduleResolution: ts.ModuleResolutionKind.Bundler, module: ts.ModuleKind.ESNext, jsx: ts.JsxEmit.ReactJSX, allowImportingTsExtensions: true };
const host = ts.createCompilerHost(options);

// Every module specifier of a file: imports, re-exports and dynamic imports.
function specifiers(file) {
  const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true);
  const out = [];
  const visit = (node) => {
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      out.push(node.moduleSpecifier.text);
    } else if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword && ts.isStringLiteral(node.arguments[0])) {
      out.push(node.arguments[0].text);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return out;
}

const all = files(folder);
const own = new Set(all);
const edges = new Map();
for (const file of all) {
  const targets = new Set();
  for (const spec of specifiers(file)) {
    const found = ts.resolveModuleName(spec, file, options, host).resolvedModule?.resolvedFileName;
    if (found && own.has(resolve(found))) targets.add(resolve(found));
  }
  edges.set(file, [...targets]);
}

// Strongly connected components (Tarjan); then, inside each, the shortest
// circle through each of its files.
let index = 0;
const stack = [];
const state = new Map();
const components = [];
function connect(v) {
  state.set(v, { index, low: index, onStack: true });
  index++;
  stack.push(v);
  for (const w of edges.get(v)) {
    if (!state.has(w)) {
      connect(w);
      state.get(v).low = Math.min(state.get(v).low, state.get(w).low);
    } else if (state.get(w).onStack) {
      state.get(v).low = Math.min(state.get(v).low, state.get(w).index);
    }
  }
  if (state.get(v).low === state.get(v).index) {
    const component = [];
    let w;
    do {
      w = stack.pop();
      state.get(w).onStack = false;
      component.push(w);
    } while (w !== v);
    if (component.length > 1 || edges.get(v).includes(v)) components.push(component);
  }
}
for (const file of all) if (!state.has(file)) connect(file);

function shortestCircle(start, within) {
  const back = new Map([[start, null]]);
  const queue = [start];
  while (queue.length > 0) {
    const v = queue.shift();
    for (const w of edges.get(v)) {
      if (!within.has(w)) continue;
      if (w === start) {
        const path = [v];
        for (let p = back.get(v); p !== null; p = back.get(p)) path.unshift(p);
        return path;
      }
      if (!back.has(w)) {
        back.set(w, v);
        queue.push(w);
      }
    }
  }
  return null;
}

const circles = new Map();
for (const component of components) {
  const within = new Set(component);
  for (const file of component) {
    const circle = shortestCircle(file, within);
    if (!circle) continue;
    // One name per circle, whichever file it is read from.
    const at = circle.indexOf([...circle].sort()[0]);
    const key = [...circle.slice(at), ...circle.slice(0, at)].map((f) => relative(root, f)).join(" -> ");
    circles.set(key, circle.length);
  }
}
const sorted = [...circles].sort((a, b) => a[1] - b[1] || a[0].localeCompare(b[0]));
for (const [key] of sorted) console.log(key);
if (sorted.length === 0) console.log(`no import circles in ${relative(root, folder) || "."}`);
process.exit(sorted.length > 0 ? 1 : 0);
