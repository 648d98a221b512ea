// The page's render process killed under the running app: the shell loads
// the page again, and turns to the stand-in page when the renderer dies as
// soon as it starts, again and again.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { App, saveScreenshot, waitFor } from "./lib/app.js";

const haveDisplay = Boolean(process.env.DISPLAY);

// Every process below `root`, by parent link.
function descendants(root) {
  const parent = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // The command may hold spaces and parentheses: the fields after the last ")".
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const queue = [root];
  while (queue.length) {
    const pid = queue.shift();
    for (const [child, ppid] of parent) {
      if (ppid === pid) {
        found.push(child);
        queue.push(child);
      }
    }
  }
  return found;
}

// The pids of the app's page renderers (the engine's processes started with
// --type=renderer; its zygotes and utility processes are left alone).
function renderers(app) {
  return descendants(app.child.pid).filter((pid) => {
    try {
      // Processes forked by the zygote rewrite their command line as one
      // text with spaces.
      return /(^|[\s\0])--type=renderer([\s\0]|$)/.test(readFileSync(`/proc/${pid}/cmdline`, "utf8"));
    } catch {
      return false;
    }
  });
}

async function killRenderer(app) {
  const [pid] = await waitFor("the page's renderer", () => {
    const found = renderers(app);
    return found.length === 1 && found;
  });
  process.kill(pid, "SIGKILL");
  return pid;
}

// The page is back once a new renderer runs it and its bridge answers.
async function pageBack(app, old) {
  await waitFor("a new renderer", () => renderers(app).some((pid) => pid !== old));
  app.cdp.close();
  await app.attach();
  return app.invoke("app_info");
}

test("the page comes back when its render process dies", { skip: !haveDisplay && "no display" }, async (t) => {
  const app = await App.start();
  t.after(() => app.stop().then(() => app.home.remove()));
  await waitFor("the page's first render", () => app.cdp.evaluate("document.getElementById('root').childElementCount > 0"));

  await t.test("killed once: the page is loaded again, renders and answers", async () => {
    const old = await killRenderer(app);
    const answer = await pageBack(app, old);
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.equal(answer.value.version, "1.0.1");
    await waitFor("the page to render again", () =>
      app.cdp.evaluate("document.getElementById('root').childElementCount > 0"));
    assert.match(app.stderr, /talvio: the page's process (was killed|crashed|failed) \(exit code -?\d+\); loading the page again/);
  });

  await t.test("killed again and again within a minute: the stand-in page, which still answers", async () => {
    // The first kill above counts within the same minute: three reloads in
    // all, then the stand-in page.
    for (let i = 0; i < 3; i++) {
      const old = await killRenderer(app);
      await pageBack(app, old);
    }
    const standIn = await app.cdp.evaluate("[...document.scripts].some((s) => s.src.includes('index-fallback'))");
    assert.equal(standIn, true);
    assert.match(app.stderr, /again and again; showing the stand-in page/);
    const answer = await app.invoke("app_info");
    assert.equal(answer.ok, true, JSON.stringify(answer));
    await waitFor("the stand-in page to show the version", () =>
      app.cdp.evaluate("document.body.textContent.includes('Version 1.0.1')"));
    const text = await app.cdp.evaluate("document.body.textContent");
    assert.match(text, /stopped working several times in a row/);
    assert.doesNotMatch(text, /has not been built/);
    await saveScreenshot(app, "page-stand-in-after-crashes.png");
  });
});
