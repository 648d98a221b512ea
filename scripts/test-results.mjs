// A reporter for `node --test` that appends one line per ended test to the
// file named by TALVIO_TEST_RESULTS: its result ("pass", "fail", "skip" or
// "todo"), a tab, its name. Each line is on disk before the next event is
// read: with --test-force-exit the runner exits as soon as its last test has
// ended, and a file reporter's stream loses what it still held (the TAP
// report's last results and its "# pass"/"# fail" summary among it).
// Suites (describe) are left out: their tests are counted. A file that ended
// without a result of its own (it did not load, it exited, it ran out of
// time) is a failed test named after the file, as the runner reports it.
// scripts/test-results.sh counts the lines.
import { closeSync, openSync, writeSync } from "node:fs";

const path = process.env.TALVIO_TEST_RESULTS;
if (!path) throw new Error("test-results.mjs: TALVIO_TEST_RESULTS names no file to write the results to");
const fd = openSync(path, "a");

function result(event) {
  const { data } = event;
  if (data.details?.type === "suite") return null;
  // A todo test's failure is no failure: the runner counts it apart too.
  if (data.todo !== undefined && data.todo !== false) return "todo";
  if (data.skip !== undefined && data.skip !== false) return "skip";
  return event.type === "test:pass" ? "pass" : "fail";
}

export default async function* testResults(source) {
  try {
    for await (const event of source) {
      if (event.type !== "test:pass" && event.type !== "test:fail") continue;
      const status = result(event);
      if (status) writeSync(fd, `${status}\t${String(event.data.name).replace(/\s+/g, " ")}\n`);
    }
  } finally {
    closeSync(fd);
  }
}
