// The program started from an interactive shell in a real terminal (tmux),
// the way a user starts it. Text typed a moment before that terminal is
// closed, or before Ctrl+C is typed into it, is there at the next start:
// the hangup and the interrupt reach the program's whole job, and the web
// engine's processes must outlive them long enough for the page's last
// write. The engine's processes still end with the program, however it
// ends, and a page that does go with the terminal is not waited for.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { App, MINUTE, appEnv, binary, freePort, makeHome, saveScreenshot, sleep, waitFor } from "./lib/app.js";
import { PageDriver } from "./lib/page-driver.js";
import { fieldShows, fieldText, typeInto } from "./lib/fields.js";
import { Terminal, descendantsOf, ended } from "./lib/terminal.js";

const skip = !process.env.DISPLAY && "no display";
const run = promisify(execFile);

// Long enough for a machine busy with other work; the program itself ends
// in well under a second.
const END_BOUND_MS = 15000;

// A test's folders, removed once what `ends` holds (the terminal, a
// program) has ended, the last one first: a terminal's socket is among them.
function folders(t) {
  const home = makeHome();
  const ends = [];
  t.after(async () => {
    for (const end of ends.reverse()) await end();
    home.remove();
  });
  return { home, ends };
}

// The program started from the terminal's shell, its page ready.
async function startInTerminal({ home, ends }, env = {}) {
  const port = await freePort();
  const terminal = await Terminal.open(home.root, appEnv(home, { QTWEBENGINE_REMOTE_DEBUGGING: String(port), ...env }));
  ends.push(() => terminal.close());
  const log = join(home.root, "program.log");
  const status = join(home.root, "program.status");
  const pid = await terminal.start(binary, [], log, status);
  const app = await App.attachTo(port, home, pid);
  const page = new PageDriver(app);
  await page.ready();
  await page.clickIn("nav.label", "nav.dictation");
  return { terminal, app, page, pid, log, status };
}

const logOf = (file) => (existsSync(file) ? readFileSync(file, "utf8") : "");

const CASES = [
  // Closed by the user (the window's ×): the pseudo-terminal goes away.
  { end: "the terminal closed", gapMs: 30, act: (terminal) => terminal.close(), shellLives: false },
  { end: "the terminal closed", gapMs: 150, act: (terminal) => terminal.close(), shellLives: false },
  { end: "Ctrl+C in the terminal", gapMs: 30, act: (terminal) => terminal.interrupt(), shellLives: true },
  { end: "Ctrl+C in the terminal", gapMs: 150, act: (terminal) => terminal.interrupt(), shellLives: true },
];

for (const { end, gapMs, act, shellLives } of CASES) {
  test(`text typed ${gapMs} ms before ${end} is there at the next start`, { skip, timeout: 2 * MINUTE }, async (t) => {
    const scope = folders(t);
    const { home } = scope;
    const { terminal, app, page, pid, log, status } = await startInTerminal(scope);
    // The engine's processes, seen before the end: they must end with it.
    const engine = descendantsOf(pid);
    assert.ok(engine.length > 0, "the program runs the engine's processes");

    const typed = `typed ${gapMs} ms before ${end}`;
    await typeInto(page, typed);
    assert.equal(await fieldText(page), typed);
    await sleep(gapMs); // the moment is the case
    await act(terminal);

    await waitFor("the program to end", () => ended(pid), END_BOUND_MS);
    app.cdp.close();
    const said = logOf(log);
    assert.doesNotMatch(said, /did not write its texts/, said);
    if (shellLives) {
      // The shell is still there and saw the program's exit status.
      await waitFor("the shell to note the exit status", () => logOf(status).trim() !== "", END_BOUND_MS);
      assert.equal(logOf(status).trim(), "0", said);
    }
    await waitFor("the engine's processes to end", () => engine.every(ended), END_BOUND_MS);

    const next = await App.start({ home });
    scope.ends.push(() => next.stop());
    const nextPage = new PageDriver(next);
    await nextPage.ready();
    await fieldShows(nextPage, typed).catch(async (e) => {
      const draft = await next.invoke("draft_take");
      throw new Error(`${e.message}; the field holds ${JSON.stringify(await fieldText(nextPage))}, ` +
        `the draft ${JSON.stringify(draft)}; log:\n${said}`);
    });
    assert.equal(await fieldText(nextPage), typed);
    await saveScreenshot(next, `ends-terminal-${end.replace(/\W+/g, "-")}-${gapMs}ms.png`);
  });
}

test("the engine's processes end with a program killed outright", { skip, timeout: 2 * MINUTE }, async (t) => {
  const { terminal, app, pid } = await startInTerminal(folders(t));
  const engine = descendantsOf(pid);
  assert.ok(engine.length > 0, "the program runs the engine's processes");
  app.cdp.close();
  process.kill(pid, "SIGKILL");
  await waitFor("the program to end", () => ended(pid), END_BOUND_MS);
  await waitFor("the engine's processes to end", () => engine.every(ended), END_BOUND_MS);
  await terminal.close();
});

// The user's own choice of the engine's helper program is left alone, and
// with it the helpers stay in the terminal's job: its hangup takes the page
// with the program. The end then stops waiting for the page's texts as
// soon as the page is gone.
test("the end does not wait for a page that the terminal's hangup took", { skip, timeout: 2 * MINUTE }, async (t) => {
  // Where the engine finds it by itself.
  const { stdout } = await run("qtpaths6", ["--query", "QT_INSTALL_LIBEXECS"]);
  const helper = join(stdout.trim(), "QtWebEngineProcess");
  assert.ok(existsSync(helper), `the engine's helper program is at ${helper}`);
  const { terminal, app, page, pid, log } = await startInTerminal(folders(t), { QTWEBENGINEPROCESS_PATH: helper });
  await typeInto(page, "typed as the page went");
  await terminal.close();
  await waitFor("the program to end", () => ended(pid), END_BOUND_MS);
  app.cdp.close();
  const said = logOf(log);
  assert.doesNotMatch(said, /did not write its texts/, said);
});
