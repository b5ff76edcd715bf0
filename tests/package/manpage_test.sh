#!/usr/bin/env bash
# The manual pages render without a warning, carry a NAME line that lexgrog reads, and
# document every exit code and every status code the program can report.
#
#   tests/package/manpage_test.sh SOURCE_DIR
set -euo pipefail
man_dir="$1/man"
fail() { echo "manpage_test: $*" >&2; exit 1; }

for page in "$man_dir/sastarnie.8" "$man_dir/tarn-sim.1" "$man_dir/tarn.1"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
  lexgrog "$page" >/dev/null || fail "$page: lexgrog finds no NAME line"
done

text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$man_dir/sastarnie.8" 2>/dev/null)
section() { # the lines of one section, up to the next heading
  awk -v h="$1" '/^[A-Z]/ {on = ($0 == h)} on' <<< "$text"
}
for heading in SYNOPSIS OPTIONS "DEVICE FAMILIES" "EXIT STATUS" "STATUS CODES" "IMAGE VERIFICATION" FILES "SIMULATED SERVER"; do
  grep -qx "$heading" <<< "$text" || fail "no $heading section"
done
for code in 0 1 2 9; do
  section "EXIT STATUS" | grep -Eq "^ {7}$code( |$)" || fail "exit code $code is not documented"
done
for code in $(seq 0 32); do
  section "STATUS CODES" | grep -Eq "^ {7}$code( |$)" || fail "status code $code is not documented"
done
for option in -h -v -i -u -s -o -f -debug -useid; do
  section OPTIONS | grep -Eq "^ {7}$option( |$)" || fail "option $option is not documented"
done
for template in 'FW\*\.rom' 'SAS\*\.FW' 'bpflsh\.bin' 'QX2\*\.bin' '\*\.fwh'; do
  section "DEVICE FAMILIES" | grep -Eq "^ {7}$template" || fail "family $template is not documented"
done
# tarn(1): every command, the JSON form of each, the history's records.
front=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$man_dir/tarn.1" 2>/dev/null)
for heading in COMMANDS "JSON FORM" "THE UPDATE HISTORY" "EXIT STATUS"; do
  grep -qx "$heading" <<< "$front" || fail "tarn.1: no $heading section"
done
for command in devices check update history; do
  awk '/^[A-Z]/ {on = ($0 == "JSON FORM")} on' <<< "$front" | grep -Eq "^ {7}$command( |$)" ||
    fail "tarn.1: the JSON form of $command is not described"
done
echo "manpage_test: the pages render; codes, options, families and the front's JSON documented"
