// The footprint bench (bench/app) runs through with tiny sizes: both
// programs start and answer, the app is used once as a new user does (its
// idle memory read again after), records and sends; so do the read-aloud
// bench and the opening of long files. Their figures are not checked
// (timings on a shared machine say nothing); only that every part ran.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { MINUTE, buildDir, repoRoot } from "./lib/app.js";
import { fakeProviderBinary } from "./lib/page-driver.js";

const run = promisify(execFile);
const bare = join(buildDir, "bench", "bare-app", "bare-webview-app");
const skip =
  (!process.env.DISPLAY && "no display") ||
  (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)") ||
  (!existsSync(bare) && "the bare web-view app is not built");

test("the footprint bench runs every part", { skip, timeout: 10 * MINUTE }, async () => {
  const { stdout } = await run("node", [join(repoRoot, "bench", "app", "footprint.mjs")], {
    env: { ...process.env, TALVIO_BENCH_QUICK: "1" },
    maxBuffer: 1 << 20,
  });
  for (const heading of ["idle memory", "where the idle memory goes", "round trips", "1 KB draft_save", "recording for", "rounds of opening", "AI actions", "load event \\(\\d+ interleaved"]) {
    assert.match(stdout, new RegExp(`== [^\\n]*${heading}`), stdout);
  }
  assert.match(stdout, /idle PSS, hidden \(MiB\)\s+\d+\.\d\s+\d+\.\d/, stdout);
  assert.match(stdout, /program's process private dirty, shown \(MiB\)\s+\d+\.\d\s+\d+\.\d/, stdout);
  // The first use needs the sound server and the fake provider; where they
  // are, the figures after it are there for both programs.
  if (process.env.TALVIO_PA_PID && existsSync(fakeProviderBinary)) {
    assert.match(stdout, /after first use: PSS, hidden \(MiB\)\s+\d+\.\d\s+\d+\.\d/, stdout);
    assert.match(stdout, /after first use: private dirty, shown \(MiB\)\s+\d+\.\d\s+\d+\.\d/, stdout);
  }
  assert.match(stdout, /renderer: the markup, \d+ elements\s+-?\d+\.\d/, stdout);
  assert.match(stdout, /footprint: done/);
});

const readingSkip =
  (!process.env.DISPLAY && "no display") ||
  (!process.env.TALVIO_TEST_KEYRING && "no test keyring (scripts/env/keyring.sh)") ||
  (!process.env.TALVIO_PA_PID && "no test sound server (scripts/env/pulse.sh)");

test("the read-aloud bench runs every part", { skip: readingSkip, timeout: 5 * MINUTE }, async () => {
  const { stdout } = await run("node", [join(repoRoot, "bench", "app", "reading.mjs")], {
    env: { ...process.env, TALVIO_BENCH_QUICK: "1", TALVIO_BENCH_ONLY: "" },
    maxBuffer: 1 << 20,
  });
  for (const figure of ["paplay: spawn to first sound", "monitor on the sink \\(goal <= paplay \\+ 40\\)",
    "no stream on the sink before \\(goal <= paplay \\+ 40\\)", "later readings, to first sound", "last sound to the answer",
    "app \\(whole tree, idle included\\)", "after a reading"]) {
    assert.match(stdout, new RegExp(`${figure}[^\\n]*\\s\\d+(\\.\\d+)?`), stdout);
  }
  assert.match(stdout, /reading: done/);
});

test("the bench of opened files runs every row", { skip: (!process.env.DISPLAY && "no display"), timeout: 2 * MINUTE }, async () => {
  const { stdout } = await run("node", [join(repoRoot, "bench", "app", "open-files.mjs")], {
    env: { ...process.env, TALVIO_BENCH_QUICK: "1", TALVIO_BENCH_ONLY: "" },
    maxBuffer: 1 << 20,
  });
  for (const row of ["1 h of silence at 384 kHz", "2 h at 48 kHz", "3 h 58 min at 48 kHz"]) {
    assert.match(stdout, new RegExp(`\\| ${row} \\(quick\\) \\| \\d+ KiB \\| \\d+ MiB \\|[^\\n]*opened \\|`), stdout);
  }
});
