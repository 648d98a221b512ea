#!/usr/bin/env bash
# Runs the test suites on a machine made busy on purpose, to find tests that
# only pass when the machine is fast: N busy loops run the whole time; the
# C++ suites run R times (at `make test`'s parallelism, ctest -j nproc, the
# ThreadSanitizer suites too when their build folder exists), then the
# end-to-end and page suites once, all inside one private D-Bus session with
# the test services of scripts/env/ (as run-tests.sh starts them). At the end
# it prints each failing test by name with the number of runs it failed in,
# and exits non-zero when any failed. The loops are ended on every exit.
#
#   scripts/loaded-tests.sh [-n LOOPS] [-r RUNS] [BUILD]
#
# LOOPS (env TALVIO_LOAD_LOOPS): busy loops, default the number of cores and
# half again. RUNS (env TALVIO_LOAD_RUNS): rounds of the C++ suites,
# default 5. TALVIO_LOAD_SKIP=e2e,ui leaves those suites out.
# Needs a build (`make build`); `make test-loaded` builds first.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ -z "${TALVIO_LOAD_INNER:-}" ]; then
  loops=${TALVIO_LOAD_LOOPS:-$(( $(nproc) + $(nproc) / 2 ))}
  runs=${TALVIO_LOAD_RUNS:-5}
  while getopts "n:r:h" opt; do
    case $opt in
      n) loops=$OPTARG ;;
      r) runs=$OPTARG ;;
      *) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
    esac
  done
  shift $((OPTIND - 1))
  build=${1:-build}
  if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "loaded-tests: $build is not a build folder (run make build first)" >&2
    exit 2
  fi
  case "$loops$runs" in *[!0-9]*) echo "loaded-tests: loops and runs are numbers" >&2; exit 2 ;; esac
  export TALVIO_LOAD_INNER=1 TALVIO_LOAD_LOOPS=$loops TALVIO_LOAD_RUNS=$runs
  export TALVIO_BUILD_DIR=$(cd "$build" && pwd)
  exec dbus-run-session -- bash "$0"
fi

# Inside the session.
root=$(pwd)
loops=$TALVIO_LOAD_LOOPS
runs=$TALVIO_LOAD_RUNS
skip=",${TALVIO_LOAD_SKIP:-},"
# shellcheck source=scripts/test-session.sh
source scripts/test-session.sh loaded
results=$TALVIO_TEST_HOME/results
mkdir -p "$results"

busy=()
stop_loops() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null; done
  busy=()
}
# Run first among the session's clean-ups (they run last to first), and
# also on an interrupt.
cleanups+=("stop_loops")
trap 'exit 130' INT TERM
for ((i = 0; i < loops; i++)); do
  ( trap - INT TERM; while :; do :; done ) &
  busy+=($!)
done

started=$(date +%s)
echo "== loaded run: $loops busy loops on $(nproc) cores, $runs rounds of the C++ suites; load $(cut -d' ' -f1-3 /proc/loadavg)"

# failures[name] = the number of runs the test failed in.
declare -A failures=()
note_failures() {  # reads names, one a line
  local name
  declare -A seen=()
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    [ -n "${seen[$name]:-}" ] && continue
    seen[$name]=1
    failures[$name]=$(( ${failures[$name]:-0} + 1 ))
  done
}

# The failed test cases of the GoogleTest XML reports in $1, as
# "program: Suite.Test"; a program that failed without a report (a crash, a
# sanitizer report) by its ctest name from the log in $2.
cxx_failures() {
  local dir=$1 log=$2
  node - "$dir" "$log" <<'JS'
const fs = require("fs"), path = require("path");
const [folder, log] = process.argv.slice(2);
const named = new Set();  // programs with a failed test case of their own
const attr = (tag, name) => (tag.match(new RegExp(`\\s${name}="([^"]*)"`)) || [])[1];
for (const file of fs.existsSync(folder) ? fs.readdirSync(folder).sort() : []) {
  if (!file.endsWith(".xml")) continue;
  const program = file.slice(0, -4);
  const xml = fs.readFileSync(path.join(folder, file), "utf8");
  for (const chunk of xml.split("<testcase ").slice(1)) {
    const tag = chunk.slice(0, chunk.indexOf(">"));
    const body = tag.endsWith("/") ? "" : chunk.slice(0, chunk.indexOf("</testcase>"));
    if (/<failure|<error/.test(body)) {
      named.add(program);
      console.log(`${program}: ${attr(" " + tag, "classname")}.${attr(" " + tag, "name")}`);
    }
  }
}
// ctest's own list; its names are the programs' without "-tests".
const text = fs.existsSync(log) ? fs.readFileSync(log, "utf8") : "";
for (const m of text.matchAll(/^\s*\d+ - (\S+) \(/gm)) {
  if (!named.has(m[1] + "-tests")) console.log(`${m[1]} (the whole program)`);
}
JS
}

# shellcheck source=scripts/test-results.sh
source scripts/test-results.sh

run_ctest() {  # folder, round, label
  local folder=$1 round=$2 label=$3 out=$results/$3-$2
  mkdir -p "$out/xml"
  local prefix=(env)
  if [ "$label" != cxx ]; then
    # The sanitizer builds leave the read-aloud test through the real sound
    # server to the main build, and run without address randomisation.
    prefix+=(-u TALVIO_TEST_PULSE)
    if command -v setarch >/dev/null; then prefix+=(setarch "$(uname -m)" -R); fi
  fi
  GTEST_OUTPUT="xml:$out/xml/" "${prefix[@]}" ctest --test-dir "$folder" --output-on-failure -j "$(nproc)" \
    --output-junit "$out/ctest.xml" >"$out/log" 2>&1
  local rc=$?
  tail -n 3 "$out/log" | sed "s/^/   /"
  count_ctest "$out/xml" "$out/ctest.xml" "$rc" "   $label: ctest"
  closing_line "   $label" "$results_passed" "$results_failed" "$results_skipped"
  cxx_failures "$out/xml" "$out/log" | sed "s/^/$label /" >"$out/failed"
  [ -s "$out/failed" ] && sed 's/^/   FAILED /' "$out/failed"
  note_failures <"$out/failed"
  return $rc
}

# shellcheck source=scripts/sanitizer-options.sh
source scripts/sanitizer-options.sh
for ((round = 1; round <= runs; round++)); do
  t0=$(date +%s)
  echo "== C++ suites, round $round of $runs (load $(cut -d' ' -f1 /proc/loadavg))"
  run_ctest "$TALVIO_BUILD_DIR" "$round" cxx
  for sanitizer in tsan asan; do
    if [ -f "${TALVIO_BUILD_DIR}-$sanitizer/CTestTestfile.cmake" ]; then
      echo "-- the $sanitizer suites"
      run_ctest "${TALVIO_BUILD_DIR}-$sanitizer" "$round" "$sanitizer"
    fi
  done
  echo "   round $round took $(( $(date +%s) - t0 )) s"
done

if [[ $skip != *,e2e,* ]]; then
  t0=$(date +%s)
  echo "== end-to-end suites (load $(cut -d' ' -f1 /proc/loadavg))"
  # The suite's own script: its time limits hold here too.
  TALVIO_E2E_RESULTS=$results/e2e.results bash scripts/tests.d/e2e.sh \
    --test-reporter=spec --test-reporter-destination=stdout >"$results/e2e.log" 2>&1
  e2e_rc=$?
  tail -n 2 "$results/e2e.log" | grep "^e2e: " | sed "s/^/   /"
  {
    node_results_failures "$results/e2e.results" | sed "s/^/e2e: /"
    if [ $e2e_rc -ne 0 ] && ! grep -qs "^fail" "$results/e2e.results"; then echo "e2e: the suite script"; fi
  } >"$results/e2e.failed"
  sed 's/^/   FAILED /' "$results/e2e.failed"
  note_failures <"$results/e2e.failed"
  echo "   took $(( $(date +%s) - t0 )) s"
fi

if [[ $skip != *,ui,* ]]; then
  t0=$(date +%s)
  echo "== page suites (load $(cut -d' ' -f1 /proc/loadavg))"
  TALVIO_UI_RESULTS=$results/ui bash scripts/tests.d/ui.sh >"$results/ui.log" 2>&1
  ui_rc=$?
  tail -n 3 "$results/ui.log" | sed "s/^/   /"
  {
    if [ -f "$results/ui/vitest.json" ]; then
      node -e '
        const r = require(process.argv[1]);
        for (const f of r.testResults || []) {
          const tests = f.assertionResults || [];
          for (const a of tests) if (a.status === "failed") console.log("ui unit: " + a.fullName);
          // A file that failed without a failed test: it did not load, or a hook failed.
          if (f.status === "failed" && !tests.some((a) => a.status === "failed"))
            console.log("ui unit file: " + require("path").basename(f.name));
        }' "$results/ui/vitest.json"
    fi
    node_results_failures "$results/ui/browser.results" | sed "s/^/ui browser: /"
    # A step that failed without a failing test (type check, build, features).
    sed -n 's/^ui: \(.*\) FAILED$/ui step: \1/p' "$results/ui.log" | grep -v -e "unit tests" -e "browser tests"
    # A test run that failed without a failed test (its runner died, found no file).
    sed -n 's/^ui: \(the .* tests\) ended with exit .* without a failed test.*$/ui: \1/p' "$results/ui.log"
    if [ $ui_rc -ne 0 ] && ! grep -q "FAILED$" "$results/ui.log"; then echo "ui: the suite script"; fi
  } >"$results/ui.failed"
  sed 's/^/   FAILED /' "$results/ui.failed"
  note_failures <"$results/ui.failed"
  echo "   took $(( $(date +%s) - t0 )) s"
fi

stop_loops
echo "== loaded run over after $(( $(date +%s) - started )) s ($loops loops, $runs rounds)"
if [ ${#failures[@]} -eq 0 ]; then
  echo "no test failed"
  exit 0
fi
echo "failed tests (runs failed):"
for name in "${!failures[@]}"; do
  printf '  %2d  %s\n' "${failures[$name]}" "$name"
done | sort -k2
exit 1
