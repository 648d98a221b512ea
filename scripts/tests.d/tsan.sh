#!/usr/bin/env bash
# The suites that drive the runtime's threads again under ThreadSanitizer:
# the runtime with its mailbox, the WebSocket client (its reading loop feeds
# a mailbox) and the dictation suite with the live and realtime tasks.
# They are built in a folder of their own (the argument, or the main build
# folder's name with "-tsan") with only the core library, its modules and
# these suites, so the desktop app and the benchmarks cost nothing here.
# Any report ends its program and fails the suite.
# Run by run-tests-inner.sh, and by `make tsan` on its own; these suites
# need none of the test session's services.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${1:-${TALVIO_BUILD_DIR:-$root/build}-tsan}
jobs=${JOBS:-$(nproc)}
suites=(core-runtime core-providers core-dictation)

list=$(IFS=';'; echo "${suites[*]}")
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVIO_SANITIZE_THREAD=ON \
  -DTALVIO_BUILD_DESKTOP=OFF -DTALVIO_BUILD_BENCH=OFF -DTALVIO_TEST_SUITES="$list" >/dev/null
cmake --build "$build" -j "$jobs" --target "${suites[@]/%/-tests}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(pwd)/scripts/tsan.supp ${TSAN_OPTIONS:-}"
# g++ 12's sanitizer cannot map its shadow memory under the wider address
# randomisation of newer kernels; the tests do not need randomisation.
run=()
if command -v setarch >/dev/null; then run=(setarch "$(uname -m)" -R); fi
"${run[@]}" ctest --test-dir "$build" --output-on-failure -j "$jobs"
echo "tsan: no reports in ${suites[*]}"
