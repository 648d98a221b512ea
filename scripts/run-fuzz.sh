#!/usr/bin/env bash
# Builds the fuzz targets with clang in their own build folder and runs each
# one for a short while. Usage: run-fuzz.sh [build-folder] [seconds-each]
# A crash, a leak or a sanitizer report stops with the target's output; the
# input that caused it is kept in the build folder (crash-*, leak-*).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-30}
jobs=${JOBS:-4}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTALVIO_BUILD_FUZZ=ON -DTALVIO_BUILD_DESKTOP=OFF -DTALVIO_BUILD_BENCH=OFF >/dev/null
targets=$(cd fuzz && ls ./*.cpp | sed 's|^\./||; s|\.cpp$||')
cmake --build "$build" -j "$jobs" --target $(for t in $targets; do printf 'fuzz-%s ' "$t"; done)

status=0
for t in $targets; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  echo "== fuzz-$t (${seconds}s)"
  if ! (cd "$build" && "./fuzz/fuzz-$t" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=0 \
          "corpus/$t" 2>"fuzz-$t.log"); then
    tail -n 60 "$build/fuzz-$t.log"
    status=1
  else
    tail -n 1 "$build/fuzz-$t.log"
  fi
done
if [ $status -eq 0 ]; then echo "fuzz: every target ran without a finding"; else echo "fuzz: FINDINGS above"; fi
exit $status
