// Loaded with --import beside scripts/test-results.mjs (node_results_args
// in scripts/test-results.sh gives both): the runner hands its --import on
// to the process of each test file. There it notes, once every test of the
// file has ended, that the file ran to its end, in a line of the file
// named by TALVIO_TEST_RESULTS with ".ended" added. A file that ends
// before that (a test called process.exit, even with 0) has its results
// cut off in the middle: the runner receives nothing of what the file still
// held, and counts the file as one passed test. test-results.mjs counts a
// file without that line as failed.
import { appendFileSync } from "node:fs";
import { after } from "node:test";

const results = process.env.TALVIO_TEST_RESULTS;
if (results && process.env.NODE_TEST_CONTEXT === "child-v8") {
  // The root's hook: it runs once the file's tests have all ended.
  after(() => appendFileSync(`${results}.ended`, `${process.argv[1]}\n`));
}
