#!/usr/bin/env bash
# Runs the program the way an operator would, against the bundled demo world of the
# simulated server, in the sandbox, and shows each document and exit code.
set -u
build=$(cd "${1:-build/i386}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
prog="$build/sastarnie"
sandbox="$build/sim/tarn-sandbox"

# A fresh copy of the demo world, so its journal and device state start empty and the
# tree stays clean; the image folders are made by the image builder.
work=$(mktemp -d /tmp/tarn-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/world" "$work/run"
cp "$src"/sim/worlds/demo/*.json "$work/world/"
# The program runs from its package folder: the udev and HAL rules it installs are there.
cp -r "$build"/package/. "$work/run/"
/usr/bin/python3 - "$src" "$work/images" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[1] + "/sim/harness")
import tarn_harness
for folder, files in tarn_harness.demo_images().items():
    tarn_harness.build_images(sys.argv[2] + "/" + folder, files)
PY

run() {
  echo "\$ sastarnie $*"
  "$sandbox" --world "$work/world" --cwd "$work/run" --keep "$work/images" -- "$prog" "$@"
  rc=$?
  echo
  echo "[exit code $rc]"
  echo
}
run -v
run -h
run -i
for family in vireo sas drives backplane enclosure; do
  run -u -s "$work/images/$family"
  if [ "$family" = vireo ]; then
    echo "embedded store, rollback repository (partition KRS022) after the controller update:"
    if [ -d "$work/world/partitions/KRS022" ] && [ -n "$(ls -A "$work/world/partitions/KRS022")" ]; then
      (cd "$work/world/partitions/KRS022" && find . -mindepth 1 | sort | sed 's|^\./|  |')
    else
      echo "  (empty)"
    fi
    echo
  fi
done
run -i
lines=0
[ -f "$work/world/journal.jsonl" ] && lines=$(wc -l < "$work/world/journal.jsonl")
echo "journal: $lines commands reached the simulated server"
