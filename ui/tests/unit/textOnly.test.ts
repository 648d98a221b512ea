// Every text the page shows is rendered as a text node: translations and
// messages from the back-end must never be parsed as markup.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? sources(p) : /\.(tsx?|jsx?)$/.test(name) ? [p] : [];
  });
}

describe("no markup rendering", () => {
  it("no source of the page renders HTML from a text", () => {
    const files = sources(resolve(__dirname, "../../src"));
    expect(files.length).toBeGreaterThan(5);
    const offenders = files.filter((f) =>
      /dangerouslySetInnerHTML|\.innerHTML\s*=|\.outerHTML\s*=|insertAdjacentHTML|document\.write|createContextualFragment|DOMParser|Trans\b.*from "react-i18next"|\bnew Function\b|\beval\(/.test(
        readFileSync(f, "utf8"),
      ),
    );
    expect(offenders).toStrictEqual([]);
  });
});
