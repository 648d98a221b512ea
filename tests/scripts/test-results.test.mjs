// The counting behind the suites' closing lines (scripts/test-results.mjs and
// scripts/test-results.sh): every result the runner reports is on disk when
// --test-force-exit ends it, and a failure never closes as "0 failed".
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const scripts = path.resolve(here, "../../scripts");
const fixtures = path.join(here, "fixtures");

function withFolder(body) {
  const folder = mkdtempSync(path.join(tmpdir(), "test-results-"));
  try { return body(folder); } finally { rmSync(folder, { recursive: true, force: true }); }
}

// Sources scripts/test-results.sh and runs the given lines; returns stdout.
function counting(lines) {
  const env = { ...process.env };
  delete env.TALVIO_CLOSING_LINES;  // the closing lines of make test's own suites
  return execFileSync("bash", ["-c", `source "${scripts}/test-results.sh"\n${lines}`], { encoding: "utf8", env });
}

// A runner of its own: without this it takes itself for one of this file's
// runner's children and runs no file.
function runnerEnv(results) {
  const env = { ...process.env, TALVIO_TEST_RESULTS: results };
  delete env.NODE_TEST_CONTEXT;
  return env;
}

// The `node --test` arguments the suites count their results with
// (node_results_args), writing to `results`.
function resultsArgs(results) {
  return execFileSync("bash", ["-c", `source "${scripts}/test-results.sh"; node_results_args "$1"
    printf '%s\\0' "\${results_args[@]}"`, "results-args", results], { encoding: "utf8" }).split("\0").slice(0, -1);
}

const expected = [
  "pass\tpasses",
  "fail\tfails",
  "skip\tis skipped",
  "todo\tis todo and fails",
  "pass\tsubtest passes",
  "fail\tsubtest fails",
  "fail\thas subtests",
  "pass\tpasses in the suite",
  "fail\t" + path.join(fixtures, "results", "b-exits.mjs"),
  "pass\tthe last test passes",
  "fail\tthe last test fails",
];

test("a forced end of the run keeps every result, and the closing line counts them", () => withFolder((folder) => {
  const results = path.join(folder, "results");
  // Several runs: a reporter that leaves its last lines to a stream loses
  // them in some runs, not in all.
  for (let run = 0; run < 5; run++) {
    writeFileSync(results, "");
    const files = ["a-mixed.mjs", "b-exits.mjs", "c-held-open.mjs"].map((f) => path.join(fixtures, "results", f));
    const ran = spawnSync(process.execPath, [
      "--test", "--test-force-exit", "--test-concurrency=1", ...resultsArgs(results), ...files,
    ], { env: runnerEnv(results), encoding: "utf8", timeout: 60_000 });
    assert.equal(ran.status, 1, ran.stderr);
    assert.deepEqual(readFileSync(results, "utf8").trimEnd().split("\n"), expected, `run ${run + 1}`);
  }
  assert.equal(counting(`count_node_results "${results}" 1 "the run"; closing_line fixture "$results_passed" "$results_failed" "$results_skipped"`),
    "fixture: 4 passed, 5 failed, 2 skipped\n");
}));

test("a run that failed without a failed test counts as one failed, and says why", () => withFolder((folder) => {
  const empty = path.join(folder, "empty");
  writeFileSync(empty, "");
  const cases = [
    // file, exit, closing line and the note before it
    [empty, 1, "the run ended with exit 1 without a failed test: counted as one failed\nx: 0 passed, 1 failed (1 step failed: the run ended with exit 1)\n"],
    [path.join(folder, "never-written"), 7, "the run ended with exit 7 without a failed test: counted as one failed\nx: 0 passed, 1 failed (1 step failed: the run ended with exit 7)\n"],
    [empty, 0, "x: 0 passed, 0 failed\n"],
  ];
  for (const [file, rc, out] of cases) {
    assert.equal(counting(`count_node_results "${file}" ${rc} "the run"; closing_line x "$results_passed" "$results_failed" "$results_skipped"`), out, `${file} ${rc}`);
  }
  // A script that closes several runs (one a round) names in each line the
  // steps of that run only.
  assert.equal(counting(`count_node_results "${empty}" 1 "r: the run" >/dev/null; closing_line r1 "$results_passed" "$results_failed"
    count_node_results "${empty}" 0 "r: the run"; closing_line r2 "$results_passed" "$results_failed"`),
  "r1: 0 passed, 1 failed (1 step failed: the run ended with exit 1)\nr2: 0 passed, 0 failed\n");
}));

test("a test registered but never ended counts as failed, though its file and the run end with 0", () => withFolder((folder) => {
  const results = path.join(folder, "results");
  writeFileSync(results, "");
  // As the suites run their files: the forced end, after the file's tests.
  const ran = spawnSync(process.execPath, [
    "--test", "--test-force-exit", ...resultsArgs(results), path.join(fixtures, "results", "d-registered-late.mjs"),
  ], { env: runnerEnv(results), encoding: "utf8", timeout: 60_000 });
  assert.equal(ran.status, 0, ran.stderr);
  assert.deepEqual(readFileSync(results, "utf8").trimEnd().split("\n"),
    ["pass\truns", "pass\twaits for a test registered late", "fail\tregistered late (registered, never ended)"]);
  assert.equal(counting(`count_node_results "${results}" 0 "the run"; closing_line x "$results_passed" "$results_failed" "$results_skipped"`),
    "x: 2 passed, 1 failed\n");
}));

test("a file that ends with 0 in its first test counts as failed, named, though the runner counts it as passed", () => withFolder((folder) => {
  const results = path.join(folder, "results");
  const file = path.join(fixtures, "results", "e-exits-in-its-first-test.mjs");
  for (const forced of [["--test-force-exit"], []]) {
    const ran = spawnSync(process.execPath, ["--test", ...forced, ...resultsArgs(results), file],
      { env: runnerEnv(results), encoding: "utf8", timeout: 60_000 });
    assert.equal(ran.status, 0, ran.stderr);
    assert.deepEqual(readFileSync(results, "utf8").trimEnd().split("\n"),
      [`fail\t${file} (ended before its tests had all run)`], forced.join(" "));
  }
  assert.equal(counting(`count_node_results "${results}" 0 "the run"; closing_line x "$results_passed" "$results_failed" "$results_skipped"`),
    "x: 0 passed, 1 failed\n");
  // The reporter alone, without what tells it the files that ran to their
  // end, refuses to count.
  const alone = spawnSync(process.execPath, ["--test", `--test-reporter=${path.join(scripts, "test-results.mjs")}`,
    "--test-reporter-destination=stdout", path.join(fixtures, "results", "a-mixed.mjs")],
  { env: runnerEnv(results), encoding: "utf8", timeout: 60_000 });
  assert.notEqual(alone.status, 0);
  assert.match(alone.stderr, /--import of scripts\/test-file-ends\.mjs/);
}));

// scripts/tests.d/ui.sh over a stand-in page (tests/scripts/fixtures/ui):
// its tools pass unless UI_FAILS names them. Unit tests: 3 passed; browser
// tests: 2 passed.
test("the page suites: each step that failed on its own is counted and named, in make test's closing lines too", () => {
  const cases = [
    // what fails, how the tree is changed, the closing line, the exit
    ["", null, "ui: 5 passed, 0 failed", 0],
    ["tsc", null, "ui: 5 passed, 1 failed (1 step failed: type check)", 1],
    ["vite", null, "ui: 5 passed, 1 failed (1 step failed: build)", 1],
    ["features", null, "ui: 5 passed, 1 failed (1 step failed: feature check)", 1],
    ["circles", null, "ui: 5 passed, 1 failed (1 step failed: import circles)", 1],
    ["tsc circles", null, "ui: 5 passed, 2 failed (2 steps failed: type check, import circles)", 1],
    // A runner that ends before its tests.
    ["vitest-ends", null, "ui: 2 passed, 1 failed (1 step failed: the unit tests ended with exit 1)", 1],
    ["vitest-no-report", null, "ui: 2 passed, 1 failed (1 step failed: the unit tests left no report)", 1],
    ["", (ui) => rmSync(path.join(ui, "tests", "browser"), { recursive: true }),
      "ui: 3 passed, 1 failed (1 step failed: the browser tests ended with exit 1)", 1],
    // A browser file that ends with 0 before a test it registered has.
    ["", (ui) => cpSync(path.join(fixtures, "results", "d-registered-late.mjs"), path.join(ui, "tests", "browser", "late.test.mjs")),
      "ui: 7 passed, 1 failed", 1],
  ];
  for (const [fails, change, line, status] of cases) withFolder((folder) => {
    symlinkSync(scripts, path.join(folder, "scripts"));
    const ui = path.join(folder, "ui");
    cpSync(path.join(fixtures, "ui"), ui, { recursive: true });
    mkdirSync(path.join(ui, "node_modules"));
    change?.(ui);
    const closing = path.join(folder, "closing-lines");
    const env = { ...runnerEnv(""), UI_FAILS: fails, TALVIO_CLOSING_LINES: closing,
      PATH: `${path.join(ui, "bin")}:${process.env.PATH}` };
    delete env.TALVIO_TEST_RESULTS;
    delete env.TALVIO_UI_RESULTS;
    const ran = spawnSync("bash", [path.join(folder, "scripts", "tests.d", "ui.sh")], { env, encoding: "utf8", timeout: 120_000 });
    const what = `${fails || "nothing"} failing${change ? ", tree changed" : ""}`;
    assert.equal(ran.stdout.trimEnd().split("\n").at(-1), line, `${what}\n${ran.stdout}${ran.stderr}`);
    assert.equal(ran.status, status, what);
    assert.equal(readFileSync(closing, "utf8"), `${line}\n`, what);
  });
});

test("Vitest's report: a test file that failed without a failed test counts as one failed", () => {
  const report = path.join(fixtures, "vitest-report.json");
  assert.equal(counting(`count_vitest "${report}" 1 "the unit tests"; closing_line ui "$results_passed" "$results_failed" "$results_skipped"`),
    "ui: 5 passed, 2 failed, 2 skipped\n");
  assert.equal(counting(`count_vitest /nonexistent/vitest.json 1 "the unit tests"; closing_line ui "$results_passed" "$results_failed"`),
    "the unit tests ended with exit 1 without a failed test: counted as one failed\nui: 0 passed, 1 failed (1 step failed: the unit tests ended with exit 1)\n");
});

test("ctest: each program's test cases; a program without a report, or failed with every case passed, as one", () => {
  // alpha: 2 passed, 1 skipped; beta: 1 passed, 1 failed; gamma: 2 passed but
  // the program failed (a report at its exit); delta: crashed, no report;
  // config-check: no GoogleTest program; off: disabled.
  const folder = path.join(fixtures, "ctest");
  assert.equal(counting(`count_ctest "${folder}/xml" "${folder}/ctest.xml" 8 "ctest"; closing_line c "$results_passed" "$results_failed" "$results_skipped"`),
    "c: 6 passed, 3 failed, 2 skipped\n");
  // A run that wrote no report at all (ctest did not start).
  assert.equal(counting(`count_ctest /nonexistent/xml /nonexistent/ctest.xml 1 "ctest"; closing_line c "$results_passed" "$results_failed"`),
    "ctest ended with exit 1 without a failed test: counted as one failed\nc: 0 passed, 1 failed (1 step failed: ctest ended with exit 1)\n");
});
