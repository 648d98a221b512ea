// The shell end to end: the real binary under the test display, driven
// through the page's own bridge.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, readFileSync, existsSync, statSync, chmodSync } from "node:fs";
import { join } from "node:path";
import { connect } from "node:net";
import { spawn } from "node:child_process";
import { App, MINUTE, appEnv, binary, endProcess, freePort, makeHome, runToEnd, successorOf, waitFor, xdotool, outputDir } from "./lib/app.js";

const haveDisplay = Boolean(process.env.DISPLAY);

test("the shell through its bridge", { skip: !haveDisplay && "no display", timeout: 2 * MINUTE }, async (t) => {
  // A stand-in for the desktop's opener: it writes down each address.
  const tools = makeHome();
  const openedFile = join(tools.root, "opened.txt");
  writeFileSync(join(tools.root, "xdg-open"), `#!/bin/sh\necho "$1" >> '${openedFile}'\n`);
  chmodSync(join(tools.root, "xdg-open"), 0o755);
  const app = await App.start({ env: { PATH: `${tools.root}:${process.env.PATH}` } });
  t.after(() => app.stop().then(() => { app.home.remove(); tools.remove(); }));

  await t.test("app_info answers AppInfo with its keys in order", async () => {
    const answer = await app.invoke("app_info");
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.deepEqual(Object.keys(answer.value), [
      "version", "shortcutLabel", "shortcutRegistered", "settingsRecoveredFrom", "loginItems",
      "nativeWindowControls",
    ]);
    assert.deepEqual(answer.value, {
      version: "1.0.1",
      shortcutLabel: "Ctrl+D",
      shortcutRegistered: true,
      settingsRecoveredFrom: null,
      loginItems: false,
      nativeWindowControls: false,
    });
  });

  await t.test("settings_set stores what settings_get then answers, also on disk", async () => {
    const before = await app.invoke("settings_get");
    assert.equal(before.ok, true, JSON.stringify(before));
    const next = { ...before.value, theme: before.value.theme === "dark" ? "light" : "dark" };
    const stored = await app.invoke("settings_set", { settings: next });
    assert.equal(stored.ok, true, JSON.stringify(stored));
    assert.equal(stored.value.theme, next.theme);
    const after = await app.invoke("settings_get");
    assert.deepEqual(after.value, stored.value);
    const file = JSON.parse(readFileSync(join(app.home.configFolder, "settings.json"), "utf8"));
    assert.equal(file.theme, next.theme);
  });

  await t.test("an unknown command is refused with a plain text", async () => {
    const answer = await app.invoke("no_such_command");
    assert.deepEqual(answer, { ok: false, error: "Command no_such_command not found" });
  });

  await t.test("window_hide emits dictation://stop each time and hides the window", async () => {
    await waitFor("the window to be shown at start", () => app.windowVisible());
    await app.listen("dictation://stop");
    for (let i = 0; i < 2; i++) {
      const answer = await app.invoke("window_hide");
      assert.deepEqual(answer, { ok: true, value: null });
    }
    const stops = await waitFor("two stop events", async () => {
      const events = await app.events("dictation://stop");
      return events.length >= 2 && events;
    });
    assert.deepEqual(stops.map((e) => e.payload), [null, null]);
    await waitFor("the window to be hidden", async () => !(await app.windowVisible()));
  });

  await t.test("a second launch hands over and ends; it shows the window unless --autostart", async () => {
    const env = appEnv(app.home);
    const quiet = await runToEnd(["--autostart"], env);
    assert.equal(quiet.code, 0, quiet.stderr);
    // Nothing to wait for when nothing happens; ask for the window's state
    // only after the running instance has surely read the launch.
    await app.invoke("app_info");
    assert.equal(await app.windowVisible(), false);

    const lookalike = await runToEnd(["--Autostart"], env);
    assert.equal(lookalike.code, 0, lookalike.stderr);
    await waitFor("the window to be shown by the second launch", () => app.windowVisible());
  });

  await t.test("the global shortcut shows the window and emits dictation://toggle once", async () => {
    await app.invoke("window_hide");
    await waitFor("the window to be hidden", async () => !(await app.windowVisible()));
    await app.listen("dictation://toggle");
    await app.clearEvents();
    await xdotool("key", "ctrl+d");
    const toggles = await waitFor("a toggle event", async () => {
      const events = await app.events("dictation://toggle");
      return events.length > 0 && events;
    });
    assert.deepEqual(toggles.map((e) => e.payload), [null]);
    await waitFor("the window to be shown by the shortcut", () => app.windowVisible());
  });

  await t.test("shortcut_set changes the key, refuses reserved ones and keeps the default as null", async () => {
    const refused = await app.invoke("shortcut_set", { accelerator: "Control+KeyC" });
    assert.equal(refused.ok, false);
    assert.equal(refused.error.kind, "shortcut");
    assert.equal(refused.error.code, "shortcutReserved");

    const changed = await app.invoke("shortcut_set", { accelerator: "Control+Shift+KeyK" });
    assert.equal(changed.ok, true, JSON.stringify(changed));
    assert.equal(changed.value.shortcutLabel, "Ctrl+Shift+K");
    assert.equal(changed.value.shortcutRegistered, true);
    await app.clearEvents();
    await xdotool("key", "ctrl+shift+k");
    await waitFor("a toggle from the new shortcut", async () => (await app.events("dictation://toggle")).length);

    const back = await app.invoke("shortcut_set", { accelerator: null });
    assert.equal(back.ok, true, JSON.stringify(back));
    assert.equal(back.value.shortcutLabel, "Ctrl+D");
    const file = JSON.parse(readFileSync(join(app.home.configFolder, "settings.json"), "utf8"));
    assert.equal(file.dictation.shortcut, null);
  });

  await t.test("start at login writes and removes an entry launching with --autostart", async () => {
    const entry = join(app.home.config, "autostart", "app.talvio.desktop.desktop");
    assert.deepEqual(await app.operate("autostart.isEnabled"), { ok: true, value: false });
    assert.deepEqual(await app.operate("autostart.enable"), { ok: true, value: null });
    assert.deepEqual(await app.operate("autostart.isEnabled"), { ok: true, value: true });
    assert.match(readFileSync(entry, "utf8"), /^Exec=".*\/talvio" --autostart$/m);
    assert.deepEqual(await app.operate("autostart.disable"), { ok: true, value: null });
    assert.equal(existsSync(entry), false);
  });

  await t.test("the page may not navigate away from its own files", async () => {
    const url = await app.cdp.evaluate(`(() => {
      try { window.location.href = "https://example.invalid/"; } catch (e) {}
      return new Promise((r) => setTimeout(() => r(window.location.href), 300));
    })()`);
    assert.match(url, /^talvio:\/\/localhost\//);
    const blocked = await app.cdp.evaluate(`fetch("http://127.0.0.1:9/").then(() => "fetched", () => "blocked")`);
    assert.equal(blocked, "blocked");
  });

  await t.test("a clicked https link opens in the default browser; the page stays", async () => {
    const clickLink = (href) => app.cdp.evaluate(`(() => {
      const a = document.createElement("a");
      a.href = ${JSON.stringify(href)};
      a.textContent = "link";
      document.body.appendChild(a);
      a.click();
      a.remove();
      return new Promise((r) => setTimeout(() => r(window.location.href), 300));
    })()`);
    assert.match(await clickLink("http://example.invalid/plain"), /^talvio:\/\/localhost\//);
    assert.match(await clickLink("https://example.invalid/docs?a=1"), /^talvio:\/\/localhost\//);
    const opened = await waitFor("the browser to be asked", () => {
      const lines = existsSync(openedFile) ? readFileSync(openedFile, "utf8").trim().split("\n") : [];
      return lines.includes("https://example.invalid/docs?a=1") && lines;
    });
    assert.deepEqual(opened.filter((l) => !l.startsWith("https://")), []);
  });

  await t.test("Qt's and the engine's own reports stay off the terminal", async () => {
    assert.doesNotMatch(app.stderr, /qt\.webenginecontext|GL Type/, app.stderr);
  });

  await t.test("idle connections to the instance socket are closed; a launch still hands over", async () => {
    const socketPath = join(app.home.runtime, "app.talvio.desktop.sock");
    const idle = [];
    for (let i = 0; i < 40; i++) {
      const socket = connect(socketPath);
      socket.on("error", () => {});
      idle.push(new Promise((r) => socket.on("close", r)));
    }
    await Promise.all(idle);
    const later = await runToEnd(["--autostart"], appEnv(app.home));
    assert.equal(later.code, 0, later.stderr);
  });

  await t.test("keyboard zoom is off while the page still gets its keys", async () => {
    await app.invoke("window_hide");
    await xdotool("key", "ctrl+d"); // shows and focuses the window
    await waitFor("the window to be shown", () => app.windowVisible());
    await app.cdp.evaluate(`(window.__e2eKeys = [], document.addEventListener("keydown",
      (e) => window.__e2eKeys.push(e.key)), true)`);
    const ratio = await app.cdp.evaluate("window.devicePixelRatio");
    const { stdout } = await xdotool("search", "--onlyvisible", "--pid", String(app.child.pid));
    const id = stdout.trim().split("\n")[0];
    for (const key of ["ctrl+plus", "ctrl+equal", "ctrl+minus", "ctrl+minus", "ctrl+0", "ctrl+plus", "x"]) {
      await xdotool("key", "--window", id, key);
    }
    // The plain key arriving proves the zoom keys reached the window too.
    await waitFor("the plain key in the page", async () =>
      (await app.cdp.evaluate("window.__e2eKeys")).includes("x"));
    assert.equal(await app.cdp.evaluate("window.devicePixelRatio"), ratio);
  });

  await t.test("a screenshot of the window", async () => {
    const png = await app.screenshot();
    assert.equal(png.subarray(1, 4).toString(), "PNG");
    mkdirSync(outputDir, { recursive: true });
    writeFileSync(join(outputDir, "shell-main.png"), png);
  });
});

test("a relaunch lets go of the instance lock, and the new process starts once the old one has ended", {
  skip: !haveDisplay && "no display",
  timeout: 2 * MINUTE,
}, async (t) => {
  const app = await App.start();
  let newPid = null;
  let restarted = null;
  t.after(async () => {
    restarted?.cdp?.close();
    if (newPid) await endProcess(newPid);
    await app.stop();
    app.home.remove();
  });
  app.operate("process.relaunch").catch(() => {});
  const ended = await app.exit;
  assert.equal(ended.code, 0);
  // The new process holds the lock (the lock file names its pid) and takes
  // a later launch as a second one.
  newPid = await successorOf(app);
  const second = await runToEnd([], appEnv(app.home));
  assert.equal(second.code, 0, second.stderr);
  // Its engine started after the old one's had gone: it has the same
  // debugging port.
  restarted = await App.attachTo(app.port, app.home, newPid);
  assert.equal((await restarted.invoke("app_info")).ok, true);
});

test("a program started to replace another begins only once that one has ended", {
  skip: !haveDisplay && "no display",
  timeout: 2 * MINUTE,
}, async (t) => {
  const home = makeHome();
  const port = await freePort();
  // The shell stands for the program being replaced: it starts the app
  // naming itself as an update's restart does, then lives until its own
  // standard input closes.
  const replaced = spawn("sh", ["-c", 'TALVIO_REPLACES=$$ "$0" </dev/null & read _', binary], {
    env: appEnv(home, { QTWEBENGINE_REMOTE_DEBUGGING: String(port) }),
    stdio: ["pipe", "ignore", "pipe"],
  });
  let stderr = "";
  replaced.stderr.on("data", (d) => (stderr += d));
  const lockFile = join(home.runtime, "app.talvio.desktop.lock");
  let pid = null;
  let app = null;
  t.after(async () => {
    app?.cdp?.close();
    replaced.kill();
    if (pid) await endProcess(pid);
    home.remove();
  });
  await waitFor("the app to wait for the program it replaces", () =>
    stderr.includes("talvio: waiting for the program this one replaces to end"), 90000);
  // Nothing of its own has started: it holds no instance lock yet.
  assert.equal(existsSync(lockFile), false);
  replaced.stdin.end();
  pid = await waitFor("the app to hold the lock", () =>
    existsSync(lockFile) && Number(readFileSync(lockFile, "utf8").split("\n")[0]), 90000);
  app = await App.attachTo(port, home, pid);
  assert.equal((await app.invoke("app_info")).ok, true);
  // The variable was for it alone: the engine's processes it started do
  // not inherit it.
  const children = readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim().split(/\s+/).filter(Boolean);
  assert.ok(children.length > 0);
  for (const child of children) {
    assert.doesNotMatch(readFileSync(`/proc/${child}/environ`, "latin1"), /TALVIO_REPLACES=/);
  }
});

test("a login start keeps the window hidden", { skip: !haveDisplay && "no display", timeout: 2 * MINUTE }, async (t) => {
  const app = await App.start({ args: ["--autostart"] });
  t.after(() => app.stop().then(() => app.home.remove()));
  // app_info answers only after set-up has decided the window.
  const answer = await app.invoke("app_info");
  assert.equal(answer.ok, true);
  assert.equal(await app.windowVisible(), false);
});

// An idle program in the tray keeps only what it uses: its data keys are in
// hand, read by the program itself, and a window not shown lists no
// microphones (which loads the sound layer). Nothing the user runs can have
// the program print a data key: every launch is a launch of the app.
test("a login start has its data keys, read by the program alone, without the sound layer's libraries", { skip: !haveDisplay && "no display", timeout: 2 * MINUTE }, async (t) => {
  const home = makeHome();
  let first = null;
  let app = null;
  // The hooks run in the order they were added: the programs end before
  // their home goes (they still write there until then).
  t.after(async () => {
    await first?.stop();
    await app?.stop();
    home.remove();
  });
  first = await App.start({ home, args: ["--autostart"] });
  assert.equal((await first.invoke("history_add", { text: "said before" })).ok, true);
  await first.stop();

  app = await App.start({ home, args: ["--autostart"] });
  const listed = await app.invoke("history_list");
  assert.equal(listed.ok, true, JSON.stringify(listed));
  assert.deepEqual(listed.value.map((e) => e.text), ["said before"]);
  const maps = readFileSync(`/proc/${app.child.pid}/maps`, "utf8");
  for (const library of ["libtalvio-sound", "libpulse"]) {
    assert.equal(maps.includes(library), false, `${library} is mapped`);
  }

  for (const entry of ["unsent-key", "history-key"]) {
    const asked = await runToEnd(["--read-data-key", entry, "10000"], appEnv(home));
    assert.equal(asked.code, 0, asked.stderr);
    assert.equal(asked.stdout, "", `a launch asking for ${entry} was answered`);
  }
});

test("start-up failures end with their exit codes and lines", { timeout: 2 * MINUTE }, async (t) => {
  await t.test("no display: exit 1 with one line", async () => {
    const home = makeHome();
    t.after(() => home.remove());
    const env = appEnv(home);
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.QT_QPA_PLATFORM;
    const result = await runToEnd([], env);
    assert.equal(result.code, 1);
    const lines = result.stderr.split("\n").filter((l) => l.length > 0);
    assert.equal(lines.length, 1, result.stderr);
    assert.match(lines[0], /^talvio: the app could not start: /);
  });

  for (const [what, extra] of [
    ["an unknown platform plugin", { QT_QPA_PLATFORM: "nosuchplatform" }],
    ["a Wayland display that is gone", { QT_QPA_PLATFORM: "wayland", WAYLAND_DISPLAY: "talvio-no-such-display" }],
  ]) {
    await t.test(`${what}: exit 1 with one line`, async () => {
      const home = makeHome();
      t.after(() => home.remove());
      const result = await runToEnd([], appEnv(home, extra));
      assert.equal(result.code, 1, result.stderr);
      const lines = result.stderr.split("\n").filter((l) => l.length > 0);
      assert.equal(lines.length, 1, result.stderr);
      assert.match(lines[0], /^talvio: the app could not start: \S/);
    });
  }

  // Linked as usual: a cipher library that cannot be loaded ends the start
  // before anything runs, in the dynamic loader's own words.
  await t.test("a cipher library that cannot be loaded: the loader's line, exit 127", async () => {
    const home = makeHome();
    t.after(() => home.remove());
    const broken = join(home.root, "broken-libraries");
    mkdirSync(broken);
    writeFileSync(join(broken, "libcrypto.so.3"), "");
    const result = await runToEnd([], appEnv(home, { LD_LIBRARY_PATH: broken }));
    assert.equal(result.code, 127, result.stderr);
    assert.match(result.stderr, /error while loading shared libraries: \S*libcrypto\.so\.3: /);
  });

  await t.test("a settings.json that is a folder: exit 101 with the set-up failure", {
    skip: !haveDisplay && "no display",
  }, async () => {
    const home = makeHome();
    t.after(() => home.remove());
    mkdirSync(join(home.configFolder, "settings.json"), { recursive: true });
    const result = await runToEnd([], appEnv(home));
    assert.equal(result.code, 101, result.stderr);
    assert.match(
      result.stderr,
      /^Failed to setup app: error encountered during setup hook: could not read or write the settings file .*settings\.json: /m,
    );
  });
});

test("without a runtime folder the instance lives in a private folder of its own", {
  skip: !haveDisplay && "no display",
  timeout: 2 * MINUTE,
}, async (t) => {
  const home = makeHome();
  const tmp = join(home.root, "tmp");
  mkdirSync(tmp);
  const env = { ...appEnv(home), TMPDIR: tmp };
  delete env.XDG_RUNTIME_DIR;
  const own = join(tmp, `talvio-${process.getuid()}`);

  await t.test("a folder open to others is refused", async () => {
    mkdirSync(own);
    chmodSync(own, 0o777);
    const result = await runToEnd([], env);
    assert.equal(result.code, 1, result.stderr);
    assert.match(result.stderr, /^talvio: the app could not start: the folder .* is not a private folder of this user$/m);
    chmodSync(own, 0o700);
  });

  await t.test("the folder is private and a second launch hands over", async () => {
    const first = await App.start({ home, env: { TMPDIR: tmp, XDG_RUNTIME_DIR: "" } });
    t.after(() => first.stop().then(() => home.remove()));
    assert.equal(statSync(own).mode & 0o777, 0o700);
    assert.ok(existsSync(join(own, "app.talvio.desktop.sock")));
    const second = await runToEnd(["--autostart"], env);
    assert.equal(second.code, 0, second.stderr);
  });
});
