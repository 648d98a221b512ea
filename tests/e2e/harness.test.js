// The harness itself: a DevTools call can never outlive its connection, a
// wait ends at its bound even when its check hangs, and a test that fails
// after starting the real program says how the program ended and what it
// wrote (a fixture test, run in a test process of its own, fails on purpose).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { WebSocketServer } from "ws";
import { Cdp, ConnectionClosed } from "./lib/cdp.js";
import { MINUTE, binary, waitFor } from "./lib/app.js";

const run = promisify(execFile);

// A DevTools endpoint that answers nothing; `peer()` is the server's side
// of the one connection.
async function silentEndpoint(t) {
  const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await new Promise((r) => server.once("listening", r));
  t.after(() => new Promise((r) => server.close(r)));
  const peer = new Promise((r) => server.once("connection", r));
  const cdp = await Cdp.connect(`ws://127.0.0.1:${server.address().port}/`);
  return { cdp, peer: await peer };
}

const rejectsAsClosed = (promise) => assert.rejects(promise, (e) => e instanceof ConnectionClosed);

for (const [how, end] of [
  ["the peer closes the connection", (cdp, peer) => peer.close()],
  ["the peer's side goes without a closing handshake", (cdp, peer) => peer.terminate()],
  ["the test closes it", (cdp) => cdp.close()],
]) {
  test(`DevTools calls fail when ${how}: those waiting and every later one`, async (t) => {
    const { cdp, peer } = await silentEndpoint(t);
    const waiting = [cdp.send("Runtime.evaluate"), cdp.evaluate("1")];
    end(cdp, peer);
    await Promise.all(waiting.map(rejectsAsClosed));
    await rejectsAsClosed(cdp.send("Page.captureScreenshot"));
    await rejectsAsClosed(cdp.evaluate("1"));
  });
}

test("a DevTools call made while the connection is closing fails at once", async (t) => {
  const { cdp } = await silentEndpoint(t);
  cdp.socket.close();
  assert.equal(cdp.socket.readyState, cdp.socket.CLOSING);
  await rejectsAsClosed(cdp.send("Runtime.evaluate"));
});

test("a wait ends at its bound when its check never answers, and at once when the connection is gone", async (t) => {
  await assert.rejects(waitFor("a check that hangs", () => new Promise(() => {}), 200),
    /timed out waiting for a check that hangs: the last check had no answer/);
  const { cdp, peer } = await silentEndpoint(t);
  peer.terminate();
  await assert.rejects(waitFor("an answer", () => cdp.evaluate("true"), 600000), /gave up waiting for an answer/);
});

const skipProgram = (!process.env.DISPLAY && "no display") || (!existsSync(binary) && `${binary} is not built`);

// Runs the fixture test with HARNESS_CASE=`which`; gives its whole output.
async function failingRun(which) {
  const fixture = join(import.meta.dirname ?? new URL(".", import.meta.url).pathname, "fixtures", "failing-program.js");
  // A runner of its own, not a part of this one's.
  const { NODE_TEST_CONTEXT, ...env } = process.env;
  const result = await run(process.execPath, ["--test", "--test-reporter=spec", fixture], {
    env: { ...env, HARNESS_CASE: which },
    timeout: MINUTE + MINUTE / 2,
  }).then(() => null, (e) => e);
  assert.ok(result, "the fixture test passed");
  assert.equal(result.killed, false, "the fixture test did not end within its bound");
  const output = `${result.stdout}\n${result.stderr}`;
  // Its program's log is kept for the failure; this one is for nobody.
  for (const [, file] of output.matchAll(/\(all of it: (\S+)\)/g)) rmSync(file, { force: true });
  return output;
}

test("a test whose program was killed fails as soon as it talks to it, and says how it ended", { skip: skipProgram, timeout: 2 * MINUTE }, async () => {
  const output = await failingRun("killed");
  assert.match(output, /gave up waiting for an answer from the killed program: Runtime\.evaluate: the DevTools connection/, output);
  assert.match(output, /"a test whose program is killed" failed; the program it started \(pid \d+\) was ended by SIGSEGV/, output);
  assert.match(output, /The last 60 lines of its standard error \(all of it: \S+\):/, output);
});

test("a test that fails beside its running program keeps a screenshot of its page", { skip: skipProgram, timeout: 2 * MINUTE }, async () => {
  const output = await failingRun("running");
  assert.match(output, /"a test that fails while its program runs" failed; the program it started \(pid \d+\) still runs/, output);
  const shot = /Its page as the test failed: (\S+\.png)/.exec(output);
  assert.ok(shot, output);
  assert.ok(existsSync(shot[1]), shot[1]);
  rmSync(shot[1]);
});
