// The program started from an interactive shell in a real terminal (tmux),
// the way a user starts it. Text typed a moment before that terminal is
// closed, or before Ctrl+C is typed into it, is there at the next start:
// the hangup and the interrupt reach the program's whole job, and the web
// engine's processes must outlive them long enough for the page's last
// write, a helper program the user named for the engine included. The
// engine's processes still end with the program, however it ends, and a
// page that does go with the terminal is not waited for. What routes the
// engine's helpers reaches none of the programs the app starts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmodSync, existsSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { App, MINUTE, appEnv, binary, endProcess, freePort, makeHome, saveScreenshot, sleep, successorOf, waitFor } from "./lib/app.js";
import { PageDriver } from "./lib/page-driver.js";
import { fieldShows, fieldText, typeInto } from "./lib/fields.js";
import { Terminal, descendantsOf, ended } from "./lib/terminal.js";

const skip = !process.env.DISPLAY && "no display";
const run = promisify(execFile);

// Long enough for a machine busy with other work; the program itself ends
// in well under a second.
const END_BOUND_MS = 15000;

// The engine's own helper program, where the engine finds it by itself.
const engineHelper = skip ? "" : join((await run("qtpaths6", ["--query", "QT_INSTALL_LIBEXECS"])).stdout.trim(),
  "QtWebEngineProcess");

// A helper program of the user's, named in QTWEBENGINEPROCESS_PATH: the
// engine's own behind a script of the test's, which writes down each
// process it runs in.
function usersHelper(home) {
  const helper = join(home.root, "users-helper");
  const runs = join(home.root, "users-helper.runs");
  writeFileSync(helper, `#!/bin/sh\necho $$ >> '${runs}'\nexec '${engineHelper}' "$@"\n`);
  chmodSync(helper, 0o755);
  const ran = () => (existsSync(runs) ? readFileSync(runs, "utf8").trim().split("\n").map(Number) : []);
  return { helper, ran };
}

// A process's group.
function groupOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[2]);
  } catch {
    return null; // gone meanwhile
  }
}

// The variables of a program's environment as "NAME=value" lines give them.
const variables = (lines) => new Map(lines.filter((l) => l.includes("=")).map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]));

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
  // The user's own helper program runs out of the terminal's job too.
  { end: "the terminal closed", gapMs: 30, act: (terminal) => terminal.close(), shellLives: false, users: true },
  { end: "Ctrl+C in the terminal", gapMs: 30, act: (terminal) => terminal.interrupt(), shellLives: true, users: true },
];

for (const { end, gapMs, act, shellLives, users: withUsers } of CASES) {
  const whose = withUsers ? " with the user's helper program" : "";
  test(`text typed ${gapMs} ms before ${end}${whose} is there at the next start`, { skip, timeout: 2 * MINUTE }, async (t) => {
    const scope = folders(t);
    const { home } = scope;
    const users = withUsers ? usersHelper(home) : null;
    const { terminal, app, page, pid, log, status } =
      await startInTerminal(scope, users ? { QTWEBENGINEPROCESS_PATH: users.helper } : {});
    // The engine's processes, seen before the end: they must end with it.
    const engine = descendantsOf(pid);
    assert.ok(engine.length > 0, "the program runs the engine's processes");
    // Each one out of the program's group (the terminal's job); the helper
    // program the user chose is the one that runs.
    const inJob = engine.filter((p) => groupOf(p) === groupOf(pid));
    assert.deepEqual(inJob, [], "no engine process is in the terminal's job");
    if (users) {
      const ran = users.ran();
      assert.ok(ran.some((p) => engine.includes(p)), `the user's helper ran as ${ran}; the engine: ${engine}`);
    }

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

// A helper program of the user's that goes back into the program's group,
// the terminal's job, from there: the terminal's hangup takes the page with
// the program. The end then stops waiting for the page's texts as soon as
// the page is gone.
test("the end does not wait for a page that the terminal's hangup took", { skip, timeout: 2 * MINUTE }, async (t) => {
  const scope = folders(t);
  const helper = join(scope.home.root, "helper-in-the-job");
  writeFileSync(helper, `#!/usr/bin/perl
setpgrp(0, getpgrp(getppid())) or die "setpgrp: $!";
exec { ${JSON.stringify(engineHelper)} } ${JSON.stringify(engineHelper)}, @ARGV;
`);
  chmodSync(helper, 0o755);
  const { terminal, app, page, pid, log } = await startInTerminal(scope, { QTWEBENGINEPROCESS_PATH: helper });
  assert.ok(descendantsOf(pid).some((p) => groupOf(p) === groupOf(pid)), "the page runs in the terminal's job");
  await typeInto(page, "typed as the page went");
  await terminal.close();
  await waitFor("the program to end", () => ended(pid), END_BOUND_MS);
  app.cdp.close();
  const said = logOf(log);
  assert.doesNotMatch(said, /did not write its texts/, said);
});

// What routes the engine's helpers through the program's launcher is not
// handed on: a browser built on the same engine, opened for a link, would
// start its helpers through ours, which an update's prune takes away. A
// value the user set is handed on as theirs. Seen by a stand-in for the
// desktop's opener, and by the program a restart starts.
for (const users of [false, true]) {
  const whose = users ? "the user's own value" : "nothing";
  test(`a program the app starts gets ${whose} for the engine's helper`, { skip, timeout: 2 * MINUTE }, async (t) => {
    const home = makeHome();
    const seen = join(home.root, "opener-environment");
    writeFileSync(join(home.root, "xdg-open"), `#!/bin/sh\n{ echo "$1"; env; } > '${seen}.part'; mv '${seen}.part' '${seen}'\n`);
    chmodSync(join(home.root, "xdg-open"), 0o755);
    const helper = users ? usersHelper(home).helper : null;
    const env = { PATH: `${home.root}:${process.env.PATH}`, ...(helper ? { QTWEBENGINEPROCESS_PATH: helper } : {}) };
    const app = await App.start({ home, env });
    let successor = null;
    t.after(async () => {
      if (successor) await endProcess(successor);
      await app.stop();
      home.remove();
    });
    const routing = (given) => ({
      engine: given.get("QTWEBENGINEPROCESS_PATH") ?? null,
      ours: [...given.keys()].filter((name) => name.startsWith("TALVIO_WEB")),
    });
    const expected = { engine: helper, ours: [] };

    await app.cdp.evaluate(`(() => {
      const a = document.createElement("a");
      a.href = "https://example.invalid/key-page";
      document.body.appendChild(a);
      a.click();
      a.remove();
      return true;
    })()`);
    const lines = await waitFor("the opener to be started", () =>
      existsSync(seen) && readFileSync(seen, "utf8").split("\n"));
    assert.equal(lines[0], "https://example.invalid/key-page");
    const opener = variables(lines.slice(1));
    assert.deepEqual(routing(opener), expected);
    assert.equal(opener.get("HOME"), home.home, "the rest of the environment is the program's");

    app.operate("process.relaunch").catch(() => {});
    assert.deepEqual(await app.exit, { code: 0, signal: null }, app.stderr);
    successor = await successorOf(app);
    const restarted = variables(readFileSync(`/proc/${successor}/environ`, "utf8").split("\0"));
    assert.deepEqual(routing(restarted), expected);
  });
}
