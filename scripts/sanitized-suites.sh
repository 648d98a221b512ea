#!/usr/bin/env bash
# Builds and runs the suites that drive the runtime's threads under one
# sanitizer: the runtime with its mailbox, the WebSocket client (its reading
# loop feeds a mailbox), the dictation suite with the live and realtime
# tasks, and the read-aloud suite (the reader races its steps against a
# stop). The thread sanitizer runs three more, whose threads meet at the
# credential store: the stores with their data keys, the credential store
# itself, and the shell's dictation suite (the frozen keyring, the ends,
# the texts kept). They are built in a folder of their own with only the
# core library, its modules but the sound module, the shell's plain C++
# library and these suites, so the Qt app and the benchmarks cost nothing
# there. Any report ends its program and fails the suite. It closes with
# "tsan: P passed, F failed" (or "asan: …"), counting the test cases.
#
#   scripts/sanitized-suites.sh thread|address [folder]
#
# Used by scripts/tests.d/tsan.sh and asan.sh (run by run-tests-inner.sh)
# and by `make tsan` / `make asan`. Only the credential store's suite uses
# a service of the test session (the keyring; it skips its cases without
# one): the read-aloud test through the real sound server is left to the
# main build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
kind=$1
# The test programs' own files: unoptimised under AddressSanitizer, where
# optimising GoogleTest's and the coroutines' instrumented code is nearly
# half their compile time and the suites run little longer; at -O1 under
# ThreadSanitizer, whose suites with them at -O0 run longer than the
# compile saves (bench/README.md). The code under test keeps its level.
case "$kind" in
  thread) suffix=tsan option=TALVIO_SANITIZE_THREAD test_opt=-O1 ;;
  address) suffix=asan option=TALVIO_SANITIZE_ADDRESS test_opt=-O0 ;;
  *) echo "sanitized-suites: thread or address, not '$kind'" >&2; exit 2 ;;
esac
build=${2:-${TALVIO_BUILD_DIR:-$root/build}-$suffix}
# Absolute: ctest reads a relative report path from the build folder, and
# each test program writes its own from its folder below it, so with the
# folder `make tsan` names (build-tsan) the reports went where nobody counted
# them and the run closed with "0 passed".
build=$(realpath -m "$build")
jobs=${JOBS:-$(nproc)}
suites=(core-runtime core-providers core-dictation core-tts)
if [ "$kind" = thread ]; then suites+=(core-store core-keystore desktop-dictation); fi

list=$(IFS=';'; echo "${suites[*]}")
# Nothing is built that these suites do not run: no sound module and no
# test of the sound server (they run without it).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -D"$option"=ON \
  -DTALVIO_BUILD_DESKTOP=OFF -DTALVIO_BUILD_BENCH=OFF -DTALVIO_TEST_SUITES="$list" \
  -DTALVIO_TEST_SOUND_SERVER=OFF -DTALVIO_TEST_OPT="$test_opt" >/dev/null
cmake --build "$build" -j "$jobs" --target "${suites[@]/%/-tests}"

unset TALVIO_TEST_PULSE
# shellcheck source=scripts/sanitizer-options.sh
source scripts/sanitizer-options.sh
# g++ 12's sanitizers cannot map their shadow memory under the wider address
# randomisation of newer kernels; the tests do not need randomisation.
run=()
if command -v setarch >/dev/null; then run=(setarch "$(uname -m)" -R); fi
# shellcheck source=scripts/test-results.sh
source scripts/test-results.sh
ctest_results_args "$build/results/xml" "$build/results/ctest.xml"
rc=0
"${results_env[@]}" "${run[@]}" ctest --test-dir "$build" --output-on-failure -j "$jobs" "${results_args[@]}" || rc=$?
count_ctest "$build/results/xml" "$build/results/ctest.xml" "$rc" "$suffix: ctest"
if [ "$rc" -eq 0 ]; then
  echo "$suffix: no reports in ${suites[*]}"
fi
closing_line "$suffix" "$results_passed" "$results_failed" "$results_skipped"
exit "$rc"
