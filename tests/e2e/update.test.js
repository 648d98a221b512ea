// The installed app updates itself: it finds a signed update on a local
// HTTPS server (trusted through the test build's own certificate authority),
// downloads it, installs it while nothing is going on, restarts into the new
// version, and the window state, the dictation text and the read-aloud text
// come back. Start at login, enabled by an earlier version that wrote its
// own version folder into the entry, launches the prefix's stable launcher
// from the first start on and after the update.
// Screenshots go to test-output/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createServer } from "node:https";
import { existsSync, lstatSync, mkdirSync, readFileSync, readlinkSync, realpathSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { App, MINUTE, appEnv, buildDir, endProcess, makeHome, repoRoot, runToEnd, saveScreenshot, successorOf, waitFor } from "./lib/app.js";

const run = promisify(execFile);
const haveDisplay = Boolean(process.env.DISPLAY);
const testDir = join(buildDir, "update-test");
const built = existsSync(join(testDir, "settings.json")) && existsSync(join(buildDir, "desktop", "talvio-update-test"));
const TEXT = "Words from before the update";
const SPEECH_TEXT = "A text to read aloud after the update";

// A section's text field, found by its label: while the sections fade into
// each other both fields are in the page. Clicks and text go in by script:
// key presses or pointer presses would keep the page busy for a minute.
const LABELS = { dictation: "Dictated text", speech: "Text to read aloud" };
const FIELD = (section) =>
  `[...document.querySelectorAll('textarea')].find((f) => f.labels[0]?.textContent === ${JSON.stringify(LABELS[section])})`;
const showSection = (app, label) =>
  app.cdp.evaluate(`(document.querySelector('nav [aria-label="${label}"]').click(), true)`);
async function typeInto(app, section, text) {
  await waitFor(`the ${section} field`, () => app.cdp.evaluate(`${FIELD(section)} !== undefined`));
  await app.cdp.evaluate(`(${FIELD(section)}.focus(), true)`);
  await app.cdp.send("Input.insertText", { text });
  await waitFor(`the text in the ${section} field`, () =>
    app.cdp.evaluate(`${FIELD(section)}?.value === ${JSON.stringify(text)}`));
}

// The release: the next version's archive, signed with the test key for
// that version, announced by a manifest; the archive is held back until
// `release()` so the test can prepare the page first.
async function startUpdateServer(settings) {
  const archive = join(testDir, `talvio-${settings.next}.tar.gz`);
  const signatureFile = join(testDir, "update.minisig");
  await run("minisign", ["-S", "-s", join(testDir, "minisign.key"), "-m", archive, "-x", signatureFile,
    "-t", `timestamp:${Math.floor(Date.now() / 1000)}\tversion:${settings.next}`]);
  const base = `https://127.0.0.1:${settings.port}`;
  const manifest = JSON.stringify({
    version: settings.next,
    notes: "Test release",
    pub_date: new Date().toISOString(),
    platforms: {
      [settings.platform]: {
        url: `${base}/talvio.tar.gz`,
        signature: readFileSync(signatureFile).toString("base64"),
      },
    },
  });
  let release;
  const released = new Promise((r) => (release = r));
  const requests = [];
  const server = createServer(
    { cert: readFileSync(join(testDir, "server.pem")), key: readFileSync(join(testDir, "server.key")) },
    async (req, res) => {
      requests.push(req.url);
      if (req.url === "/download/desktop/latest.json") {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(manifest);
      } else if (req.url === "/talvio.tar.gz") {
        await released;
        res.writeHead(200, { "content-type": "application/gzip" });
        res.end(readFileSync(archive));
      } else {
        res.writeHead(404);
        res.end();
      }
    },
  );
  await new Promise((r) => server.listen(settings.port, "127.0.0.1", r));
  return { server, requests, release: () => release() };
}

test("the installed app updates itself and brings the window state and both texts back", {
  skip: (!haveDisplay && "no display") || (!built && "the update test programs are not built"),
  timeout: 3 * MINUTE,
}, async (t) => {
  const settings = JSON.parse(readFileSync(join(testDir, "settings.json"), "utf8"));
  const home = makeHome();
  const prefix = join(home.root, "prefix");
  await run("cmake", ["--install", buildDir, "--prefix", prefix, "--component", "update-test"]);
  const tree = join(prefix, "lib", "talvio");
  assert.equal(readlinkSync(join(tree, "current")), `versions/${settings.current}`);
  assert.ok(lstatSync(join(prefix, "bin", "talvio")).isSymbolicLink());
  assert.match(readFileSync(join(prefix, "share", "applications", "app.talvio.desktop.desktop"), "utf8"),
    new RegExp(`Exec=${prefix}/bin/talvio`));

  // The entry an earlier version wrote: its own version folder, which the
  // update prunes.
  const entry = join(home.config, "autostart", "app.talvio.desktop.desktop");
  mkdirSync(join(home.config, "autostart"), { recursive: true });
  writeFileSync(entry, "[Desktop Entry]\nType=Application\nName=Talvio\n" +
    `Exec="${join(realpathSync(tree), "versions", settings.current, "bin", "talvio")}" --autostart\n`);
  const stableExec = `Exec="${join(realpathSync(prefix), "bin", "talvio")}" --autostart`;

  const updates = await startUpdateServer(settings);
  let newPid = null;
  let restarted = null;
  const app = await App.start({ home, program: join(prefix, "bin", "talvio") });
  t.after(async () => {
    restarted?.cdp?.close();
    if (newPid) await endProcess(newPid);
    await app.stop();
    updates.server.close();
    home.remove();
  });

  await waitFor("the login entry to name the stable launcher", () =>
    readFileSync(entry, "utf8").split("\n").includes(stableExec));

  // The silent check at start finds the update; its download waits on the server.
  await waitFor("the download request", () => updates.requests.includes("/talvio.tar.gz"), 30000);
  await typeInto(app, "dictation", TEXT);
  await showSection(app, "Read aloud");
  await typeInto(app, "speech", SPEECH_TEXT);
  await app.cdp.evaluate(`(document.querySelector('[aria-label="Settings"]').click(), true)`);
  const line = () => app.cdp.evaluate(`document.querySelector('[data-testid="update-status"]')?.textContent ?? ""`);
  await waitFor("the downloading line", async () => (await line()) === `Downloading version ${settings.next}.`);
  await saveScreenshot(app, "update-downloading.png");

  // Hidden now, so the restarted program must keep its window hidden.
  assert.equal((await app.invoke("window_hide")).ok, true);
  updates.release();
  let lastLine = "";
  const watch = setInterval(() => line().then((l) => (lastLine = l), () => {}), 200);
  const ended = await Promise.race([app.exit, new Promise((r) => setTimeout(() => r(null), 60000))]);
  clearInterval(watch);
  assert.ok(ended, `the app did not restart; the updates line read "${lastLine}"`);
  assert.equal(ended.code, 0, app.stderr);
  assert.equal(readlinkSync(join(tree, "current")), `versions/${settings.next}`);

  newPid = await successorOf(app, home, 30000);
  restarted = await App.attachTo(app.port, home, newPid);
  const info = await restarted.invoke("app_info");
  assert.equal(info.ok, true);
  assert.equal(info.value.version, settings.next);
  await waitFor("the restored dictation text", () =>
    restarted.cdp.evaluate(`${FIELD("dictation")}?.value === ${JSON.stringify(TEXT)}`));
  assert.equal(await restarted.windowVisible(), false);
  // The draft now holds what the fields show: taken, it was not deleted, so
  // a page that died right after the take would find the texts again.
  assert.deepEqual((await restarted.invoke("draft_take")).value, { dictation: TEXT, speech: SPEECH_TEXT });
  // The start succeeded, so the version it replaced is gone.
  await waitFor("the old version to be removed", () => !existsSync(join(tree, "versions", settings.current)));
  // Start at login still launches a program that exists: the new version.
  assert.ok(readFileSync(entry, "utf8").split("\n").includes(stableExec));
  assert.equal(realpathSync(join(prefix, "bin", "talvio")),
    realpathSync(join(tree, "versions", settings.next, "bin", "talvio")));
  // The page's switch writes the same entry.
  assert.deepEqual(await restarted.operate("autostart.enable"), { ok: true, value: null });
  assert.ok(readFileSync(entry, "utf8").split("\n").includes(stableExec));

  // A second launch brings the window back.
  const second = await runToEnd([], appEnv(home), 30000);
  assert.equal(second.code, 0, second.stderr);
  await waitFor("the window to show", () => restarted.windowVisible());
  await saveScreenshot(restarted, "update-restored.png");
  // Only a shown window runs the fade between sections.
  await showSection(restarted, "Read aloud");
  await waitFor("the restored read-aloud text", () =>
    restarted.cdp.evaluate(`${FIELD("speech")}?.value === ${JSON.stringify(SPEECH_TEXT)}`));
  await saveScreenshot(restarted, "update-restored-speech.png");
});
