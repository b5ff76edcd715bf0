#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang and runs each for a bounded time on a
# working copy of its seed corpus, FUZZ_JOBS (default: the processors) at once.
# Usage: scripts/fuzz.sh [SECONDS] [BUILD_DIR]
# Exit code 0 when every harness ran its time without a crash or sanitizer report.
set -euo pipefail
seconds=${1:-60}
src=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$src/build/fuzz}

cmake -S "$src/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" >/dev/null
/usr/bin/python3 "$src/fuzz/seeds/make_seeds.py" "$build/seeds"

# One harness: its seed check, then SECONDS of fuzzing. Its lines go to HARNESS.result, so that
# harnesses running side by side report in a fixed order; the file's last line is its verdict.
fuzz_one() {
  local harness=$1 corpus="$build/corpus/$1" log="$build/$1.log" result="$build/$1.result"
  mkdir -p "$corpus"
  [ -d "$build/seeds/$harness" ] && cp -n "$build/seeds/$harness"/* "$corpus"/ 2>/dev/null || true
  # Every seed must be accepted by its parser, or fuzzing would start off the accepting path.
  if ! TARN_FUZZ_SEEDS=1 "$build/$harness" -close_fd_mask=1 "$build/seeds/$harness"/* >"$log" 2>&1; then
    { echo "fuzz: $harness: a seed is refused by its parser (log: $log)"; tail -20 "$log"; echo FAILED; } >"$result"
    return
  fi
  # Standard output of the harnesses (the command line's usage text) is closed.
  if "$build/$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
       -artifact_prefix="$build/$harness-" "$corpus" >"$log" 2>&1; then
    { echo "fuzz: $harness: $(grep -Eo 'Done [0-9]+ runs' "$log" | tail -1 || echo ran) in ${seconds}s"; echo passed; } >"$result"
  else
    { echo "fuzz: $harness FAILED (log: $log)"; tail -40 "$log"; echo FAILED; } >"$result"
  fi
}

# Each harness is single-threaded: as many run at once as there are processors (FUZZ_JOBS).
jobs=${FUZZ_JOBS:-$(nproc)}
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
harnesses=$(cat "$build/harnesses.txt")
for harness in $harnesses; do
  rm -f "$build/$harness.result"
  while [ "$(jobs -pr | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$harness" &
done
wait

status=0
for harness in $harnesses; do
  result="$build/$harness.result"
  if [ -f "$result" ]; then
    sed '$d' "$result"
    [ "$(tail -n 1 "$result")" = passed ] || status=1
  else
    echo "fuzz: $harness: no result"
    status=1
  fi
done
exit $status
