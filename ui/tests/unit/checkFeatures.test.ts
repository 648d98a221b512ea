import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
// @ts-expect-error plain JavaScript build script without type declarations
import { checkDist, CSS_RULES, findViolations, JS_RULES } from "../../scripts/check-features.mjs";

type Rule = { name: string };
const names = (text: string, rules: Rule[]) => (findViolations(text, rules) as Rule[]).map((v) => v.name);

describe("feature check for Chromium 102", () => {
  it.each([
    [".a{background:color-mix(in srgb,red 50%,blue)}", "color-mix()"],
    [".a{color:oklch(0.7 0.1 200)}", "oklch()/oklab()"],
    ["@media (width>=420px){.a{display:none}}", "media range syntax"],
    ["@media (min-width:420px) and (width < 600px){.a{color:red}}", "media range syntax"],
    ["@media (420px<=width){.a{color:red}}", "media range syntax (value first)"],
    [".a{scale:0.9}", "standalone scale property"],
    [".a{color:red;translate:0 1px}", "standalone translate property"],
    [".a{rotate:45deg}", "standalone rotate property"],
    [".a:has(input){color:red}", ":has()"],
    ["@container (min-width:10px){.a{color:red}}", "@container"],
    [".a{color:red;&:hover{color:blue}}", "CSS nesting"],
    [".a{height:100dvh}", "dynamic viewport units"],
  ])("flags %s", (css, rule) => {
    expect(names(css, CSS_RULES)).toContain(rule);
  });

  it("passes what Tailwind 3 and the page's own rules produce", () => {
    const css = `*,:after,:before{--tw-scale-x:1;--tw-translate-x:0;border:0 solid}
.wide\\:hidden{display:none}@media (min-width:420px){.wide\\:hidden{display:none}}
.scale-95{--tw-scale-x:.95;transform:translate(var(--tw-translate-x),var(--tw-translate-y)) scale(var(--tw-scale-x))}
.container:hover{color:red}.label{color:var(--text)}:focus-visible{outline:2px solid var(--accent,var(--primary))}
@media (prefers-reduced-motion:reduce){*{transition-duration:.01ms!important}}@media (forced-colors:active){[aria-disabled=true]{color:GrayText}}`;
    expect(names(css, CSS_RULES)).toStrictEqual([]);
  });

  it.each([
    ["const b=a.toSorted((x,y)=>x-y)", "Array.prototype.toSorted"],
    ["const g=Object.groupBy(xs,f)", "Object.groupBy"],
    ["const {promise}=Promise.withResolvers()", "Promise.withResolvers"],
    ["const c=[1,2].with(0,3)", "Array.prototype.with"],
    ["s.isSubsetOf(t)", "Set methods"],
  ])("flags %s", (js, rule) => {
    expect(names(js, JS_RULES)).toContain(rule);
  });

  it("passes APIs that Chromium 102 has", () => {
    expect(names("a.at(-1);structuredClone(x);a.findLast(f);Object.hasOwn(o,'k');s.startsWith('x')", JS_RULES)).toStrictEqual([]);
  });

  describe("build layout", () => {
    let dir = "";
    afterEach(() => rmSync(dir, { recursive: true, force: true }));
    const build = (html: string, files: Record<string, string>) => {
      dir = mkdtempSync(join(tmpdir(), "talvio-dist-"));
      mkdirSync(join(dir, "assets"));
      writeFileSync(join(dir, "index.html"), html);
      for (const [n, c] of Object.entries(files)) writeFileSync(join(dir, "assets", n), c);
      return checkDist(dir) as string[];
    };
    const page = (extra = "") =>
      `<html><head><script type="module" crossorigin src="/assets/index-a.js"></script><link rel="stylesheet" href="/assets/index-a.css">${extra}</head><body><div id="root"></div></body></html>`;

    it("accepts one script and one style sheet named by the host page", () => {
      expect(build(page(), { "index-a.js": "x()", "index-a.css": ".a{}" })).toStrictEqual([]);
    });

    it("accepts chunks beside the entry and checks them too", () => {
      const files = { "index-a.js": "import('./Settings-b.js')", "Settings-b.js": "y()", "index-a.css": ".a{}" };
      expect(build(page(), files)).toStrictEqual([]);
      const late = build(page(), { ...files, "Settings-b.js": "const g=Object.groupBy(xs,f)" }).join("\n");
      expect(late).toContain("Settings-b.js: Object.groupBy");
    });

    it.each([
      ["an inline script", page("<script>alert(1)</script>"), { "index-a.js": "", "index-a.css": "" }, "inline script"],
      [
        "a second script named by the host page",
        page('<script type="module" src="/assets/index-b.js"></script>'),
        { "index-a.js": "", "index-b.js": "", "index-a.css": "" },
        "name one entry script",
      ],
      ["an entry that is not there", page(), { "other-b.js": "", "index-a.css": "" }, "which is not there"],
      ["no style sheet", page(), { "index-a.js": "" }, "expected one style sheet"],
      ["an inline style", page('<div style="color:red"></div>'), { "index-a.js": "", "index-a.css": "" }, "inline style"],
    ])("rejects %s", (_n, html, files, problem) => {
      expect(build(html, files).join("\n")).toContain(problem);
    });
  });
});
