#!/usr/bin/env bash
# Runs the program the way an operator would and shows each document and exit code.
set -u
build=${1:-build/i386}
prog="$build/sastarnie"
run() {
  echo "\$ sastarnie $*"
  "$prog" "$@"
  echo
  echo "[exit code $?]"
  echo
}
run -v
run -h
run -i
run -u -s "$build"
