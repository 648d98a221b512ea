// What the program starts for the user, end to end: a key page opened from
// Settings → Keys goes through the desktop's opener, here a stand-in of the
// test's own first on PATH. It writes down the descriptors it was handed and
// leaves a "browser" running with all of them, as a real opener leaves the
// user's browser. The opener may hold the standard streams and nothing else
// of the program's; and once the program has ended, none of its web engine
// helpers may be kept alive by that browser (each one ends when its channel
// to the program closes, which a descriptor held elsewhere keeps open). An
// opener that fails at once is shown as failed on the page, with the
// address it could not open.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { App, MINUTE, makeHome, saveScreenshot, waitFor } from "./lib/app.js";
import { PageDriver } from "./lib/page-driver.js";

const haveDisplay = Boolean(process.env.DISPLAY);

// { pid, parent, state } of every process there is now.
function processes() {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const [state, parent] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      found.push({ pid: Number(name), parent: Number(parent), state });
    } catch {
      // ended while being listed
    }
  }
  return found;
}

// The processes below `root` now: the web engine's helpers and the zygote's
// children of a running program.
function descendants(root) {
  const all = processes();
  const below = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) {
      if (below.has(p.parent) && !below.has(p.pid)) {
        below.add(p.pid);
        grew = true;
      }
    }
  }
  below.delete(root);
  return [...below];
}

// Alive: there, and not a zombie waiting to be collected.
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return !stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return false;
  }
}

// Settings → Keys, then the first "Get a key".
async function openFirstKeyPage(page) {
  await page.watch();
  await page.ready();
  await page.clickIn("nav.label", "nav.settings");
  await page.clickIn("settings.panesLabel", "settings.panes.keys");
  await waitFor("the keys pane", () => page.evaluate(`document.querySelector('[data-pane="keys"]') !== null`));
  const getKey = JSON.stringify(page.t("keys.getKey"));
  await page.evaluate(`[...document.querySelectorAll("button")].find((el) => el.textContent.trim() === ${getKey})` +
    `.scrollIntoView({ block: "nearest" })`);
  await page.click("the first \"Get a key\"", "button", `(el) => el.textContent.trim() === ${getKey}`);
}

test("a key page's opener holds nothing of the program's and keeps none of its helpers alive", {
  skip: !haveDisplay && "no display",
  timeout: 3 * MINUTE,
}, async (t) => {
  const tools = makeHome();
  const fdsFile = join(tools.root, "opener-fds.txt");
  const argsFile = join(tools.root, "opener-args.txt");
  const browserFile = join(tools.root, "browser.pid");
  // `ls` lists what the script holds, which is what it was handed (its own
  // listing of the folder aside); the sleep in the background holds all of
  // it on, as the user's browser would. Each file is moved into place whole.
  writeFileSync(join(tools.root, "xdg-open"), `#!/bin/sh
printf '%s\\n' "$@" > '${argsFile}.part' && mv '${argsFile}.part' '${argsFile}'
ls -l /proc/self/fd > '${fdsFile}.part' && mv '${fdsFile}.part' '${fdsFile}'
sleep 600 &
echo $! > '${browserFile}.part' && mv '${browserFile}.part' '${browserFile}'
`);
  chmodSync(join(tools.root, "xdg-open"), 0o755);
  const app = await App.start({ env: { PATH: `${tools.root}:${process.env.PATH}` } });
  let browser = null;
  t.after(async () => {
    if (browser && alive(browser)) process.kill(browser, "SIGKILL");
    await app.stop();
    app.home.remove();
    tools.remove();
  });

  const page = new PageDriver(app);
  await openFirstKeyPage(page);
  browser = Number(await waitFor("the opener to have started its browser", () =>
    existsSync(browserFile) && readFileSync(browserFile, "utf8").trim()));
  assert.match(readFileSync(argsFile, "utf8"), /^https:\/\/[^\n]+\n$/);

  await t.test("the opener is handed only the standard streams", () => {
    // "lr-x------ 1 user user 64 <date> 3 -> /proc/4711/fd" and the like.
    const held = readFileSync(fdsFile, "utf8")
      .split("\n")
      .map((line) => / (\d+) -> (.*)$/.exec(line))
      .filter(Boolean)
      .map(([, fd, target]) => ({ fd: Number(fd), target }));
    assert.deepEqual(held.filter((h) => h.fd <= 2).map((h) => h.fd), [0, 1, 2]);
    const foreign = held.filter((h) => h.fd > 2 && !/^\/proc\/\d+\/fd$/.test(h.target));
    assert.deepEqual(foreign, [], `the opener was handed ${foreign.length} of the program's descriptors`);
  });

  await t.test("after the program's end no helper of its web engine lives on beside the browser", async () => {
    const helpers = descendants(app.child.pid).filter((pid) => pid !== browser);
    assert.ok(helpers.length > 0, "the running program has no web engine helpers to watch");
    await app.stop();
    await waitFor("the web engine's helpers to end", () => helpers.every((pid) => !alive(pid)), 30000).catch(() => {
      const left = helpers.filter(alive);
      assert.fail(`${left.length} of the program's ${helpers.length} helpers live on: ${left.join(", ")}`);
    });
    assert.ok(alive(browser), "the user's browser ended with the program");
  });
});

test("a key page's opener that fails at once is shown on the page with the address", {
  skip: !haveDisplay && "no display",
  timeout: 3 * MINUTE,
}, async (t) => {
  const tools = makeHome();
  const argsFile = join(tools.root, "opener-args.txt");
  // As xdg-open ends when it finds no way to open an address.
  writeFileSync(join(tools.root, "xdg-open"), `#!/bin/sh
printf '%s\\n' "$@" > '${argsFile}.part' && mv '${argsFile}.part' '${argsFile}'
exit 3
`);
  chmodSync(join(tools.root, "xdg-open"), 0o755);
  const app = await App.start({ env: { PATH: `${tools.root}:${process.env.PATH}` } });
  t.after(async () => {
    await app.stop();
    app.home.remove();
    tools.remove();
  });

  const page = new PageDriver(app);
  await openFirstKeyPage(page);
  const address = (await waitFor("the opener to have run", () =>
    existsSync(argsFile) && readFileSync(argsFile, "utf8"))).trim();
  assert.match(address, /^https:\/\/\S+$/);
  const alert = await waitFor("the keys pane to show the opener's failure", () =>
    page.evaluate(`document.querySelector('[data-pane="keys"] [role="alert"]')?.textContent ?? ""`));
  assert.ok(alert.includes(`no application could open ${address}: xdg-open ended with status 3`),
    `the page says: ${alert}`);
  await saveScreenshot(app, "keys-opener-failed.png");
});
