// A reporter for `node --test` that appends one line per ended test to the
// file named by TALVIO_TEST_RESULTS: its result ("pass", "fail", "skip" or
// "todo"), a tab, its name. Each line is on disk before the next event is
// read: with --test-force-exit the runner exits as soon as its last test has
// ended, and a file reporter's stream loses what it still held (the TAP
// report's last results and its "# pass"/"# fail" summary among it).
// Suites (describe) are left out: their tests are counted. A file that ended
// without a result of its own (it did not load, it exited, it ran out of
// time) is a failed test named after the file, as the runner reports it.
// A test the runner was told of that had not ended when its file did (the
// file exited, even with 0, before a test it registered late had run) is a
// failed test too: the runner itself reports nothing for it, or counts the
// whole file as passed. So is a file that ended with 0 before its tests had
// all ended, when none of them is named so: what such a file still held is
// lost whole (a test that calls process.exit(0) leaves the runner not even
// the names of the tests after it), and the runner counts the file as one
// passed test. scripts/test-file-ends.mjs, loaded with --import, tells which
// files ran to their end.
// scripts/test-results.sh counts the lines.
import { closeSync, existsSync, openSync, readFileSync, writeFileSync, writeSync } from "node:fs";

const path = process.env.TALVIO_TEST_RESULTS;
if (!path) throw new Error("test-results.mjs: TALVIO_TEST_RESULTS names no file to write the results to");
if (!process.execArgv.some((arg) => /(^|[=/])test-file-ends\.mjs$/.test(arg))) {
  throw new Error("test-results.mjs: run the tests with --import of scripts/test-file-ends.mjs too " +
    "(node_results_args in scripts/test-results.sh gives both)");
}
// The runner loads its reporters before it starts a file.
const endedPath = `${path}.ended`;
writeFileSync(endedPath, "");
const fd = openSync(path, "a");
const line = (status, name) => writeSync(fd, `${status}\t${String(name).replace(/\s+/g, " ")}\n`);

function result(event) {
  const { data } = event;
  if (data.details?.type === "suite") return null;
  // A todo test's failure is no failure: the runner counts it apart too.
  if (data.todo !== undefined && data.todo !== false) return "todo";
  if (data.skip !== undefined && data.skip !== false) return "skip";
  return event.type === "test:pass" ? "pass" : "fail";
}

// Each file's tests that were registered and have not ended, by nesting and
// name (a count: names repeat), whether the file registered any or reported
// a result of one, and whether it ran to its end.
const files = new Map();
const fileOf = (name) => {
  if (!files.has(name)) {
    files.set(name, { open: new Map(), registered: false, reported: false, closed: false, unended: 0, ended: true });
  }
  return files.get(name);
};
// Whether the process of `file` noted that it ran to its end; it has ended
// by the time the runner reports the file's own end.
const ranToItsEnd = (file) =>
  existsSync(endedPath) && readFileSync(endedPath, "utf8").split("\n").includes(file);
const cutShort = (file) => `${file} (ended before its tests had all run)`;
// The runner's entry for a file is named after the file, at the top.
const isFile = (data) => data.nesting === 0 && data.file !== undefined && data.name === data.file;
const key = (data) => `${data.nesting}\t${data.name}`;

// Once the file has ended, what it left open is failed. A file that did not
// run to its end with none of its tests named so fails named after itself:
// here when it reported results of its own (the runner then reports the
// file's own result only when it ended non-zero, and that failure is this
// one), else at its own result, which it always has then (a non-zero end
// is counted as the runner reports it).
function closeFile(file, name) {
  if (file.closed) return;
  file.closed = true;
  for (const [name, count] of file.open) {
    for (let i = 0; i < count; i++) line("fail", `${name.slice(name.indexOf("\t") + 1)} (registered, never ended)`);
    file.unended += count;
  }
  file.open.clear();
  file.ended = ranToItsEnd(name);
  if (!file.ended && file.unended === 0 && file.reported) line("fail", cutShort(name));
}

function track(event) {
  const { data } = event;
  if (data.file === undefined || data.nesting === undefined) return true;
  if (isFile(data)) {
    const file = fileOf(data.file);
    if (event.type === "test:enqueue" || event.type === "test:dequeue") return true;
    closeFile(file, data.file);
    // The file's own result stands for its tests only when it registered
    // none, or when it failed with none left unended (it exited non-zero
    // after they ended); otherwise they are counted already. A pass of a
    // file that did not run to its end is its failure.
    if (event.type === "test:pass") {
      if (file.ended || file.unended > 0 || file.reported) return !file.registered;
      line("fail", cutShort(data.file));
      return false;
    }
    if (event.type === "test:fail") return file.unended === 0 && (file.ended || !file.reported);
    return true;
  }
  const file = fileOf(data.file);
  const k = key(data);
  if (event.type === "test:enqueue") {
    file.registered = true;
    file.open.set(k, (file.open.get(k) ?? 0) + 1);
  } else if (event.type === "test:pass" || event.type === "test:fail") {
    file.reported = true;
    const left = (file.open.get(k) ?? 0) - 1;
    if (left > 0) file.open.set(k, left); else file.open.delete(k);
  }
  return true;
}

export default async function* testResults(source) {
  try {
    for await (const event of source) {
      if (!event.type.startsWith("test:") || !event.data) continue;
      const counted = track(event);
      if (event.type !== "test:pass" && event.type !== "test:fail") continue;
      const status = counted && result(event);
      if (status) line(status, event.data.name);
    }
  } finally {
    closeSync(fd);
  }
}
