// Counts a ctest run for scripts/test-results.sh (count_ctest): prints
// "passed failed skipped". Arguments: the folder of GoogleTest XML reports
// (GTEST_OUTPUT=xml:FOLDER/, one per program, named after it) and ctest's
// own JUnit report (--output-junit). A GoogleTest program counts its test
// cases; a program of another kind, or one that left no report (it crashed,
// it was not built), counts as one test by its ctest result; a program that
// failed with every case passed (a sanitizer's report at its exit) counts
// one failed more.
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";

const [folder, junit] = process.argv.slice(2);
const read = (file) => (existsSync(file) ? readFileSync(file, "utf8") : "");
const attr = (tag, name) => (tag.match(new RegExp(`\\s${name}="([^"]*)"`)) || [])[1];
// The <testcase> elements of an XML report, as [attributes, body].
const cases = (text) => text.split("<testcase ").slice(1).map((chunk) => {
  const tag = " " + chunk.slice(0, chunk.indexOf(">"));
  return [tag, tag.endsWith("/") ? "" : chunk.slice(0, chunk.indexOf("</testcase>"))];
});
const failure = (body) => /<failure|<error/.test(body);

let passed = 0, failed = 0, skipped = 0;
for (const [tag, body] of cases(read(junit))) {
  const status = attr(tag, "status");
  if (status === "disabled") { skipped++; continue; }
  const programFailed = status !== "run" || failure(body);
  const report = read(path.join(folder, `${attr(tag, "name")}-tests.xml`));
  if (!report) {
    if (programFailed) failed++; else passed++;
    continue;
  }
  let failedHere = 0;
  for (const [caseTag, caseBody] of cases(report)) {
    const result = attr(caseTag, "result");
    if (failure(caseBody)) failedHere++;
    else if (attr(caseTag, "status") === "notrun" || result === "skipped" || result === "suppressed") skipped++;
    else passed++;
  }
  failed += failedHere + (programFailed && failedHere === 0 ? 1 : 0);
}
console.log(passed, failed, skipped);
