#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang and runs each for a bounded time on a
# working copy of its seed corpus. Usage: scripts/fuzz.sh [SECONDS] [BUILD_DIR]
# Exit code 0 when every harness ran its time without a crash or sanitizer report.
set -euo pipefail
seconds=${1:-60}
src=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$src/build/fuzz}

cmake -S "$src/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" >/dev/null
/usr/bin/python3 "$src/fuzz/seeds/make_seeds.py" "$build/seeds"

status=0
for harness in $(cat "$build/harnesses.txt"); do
  corpus="$build/corpus/$harness"
  mkdir -p "$corpus"
  [ -d "$build/seeds/$harness" ] && cp -n "$build/seeds/$harness"/* "$corpus"/ 2>/dev/null || true
  log="$build/$harness.log"
  # Every seed must be accepted by its parser, or fuzzing would start off the accepting path.
  if ! TARN_FUZZ_SEEDS=1 "$build/$harness" -close_fd_mask=1 "$build/seeds/$harness"/* >"$log" 2>&1; then
    echo "fuzz: $harness: a seed is refused by its parser (log: $log)"
    tail -20 "$log"
    status=1
    continue
  fi
  # Standard output of the harnesses (the command line's usage text) is closed.
  if "$build/$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
       -artifact_prefix="$build/$harness-" "$corpus" >"$log" 2>&1; then
    echo "fuzz: $harness: $(grep -Eo 'Done [0-9]+ runs' "$log" | tail -1 || echo ran) in ${seconds}s"
  else
    echo "fuzz: $harness FAILED (log: $log)"
    tail -40 "$log"
    status=1
  fi
done
exit $status
