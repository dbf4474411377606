#!/usr/bin/env bash
# Names each test that CTest skipped, one "  NAME: REASON" line each, from the JUnit report
# that `ctest --output-junit FILE` wrote. The reason is what the test printed: GoogleTest's
# "file:line: Skipped" is followed by it; other tests print it first.
#
#   tests/report-skipped.sh FILE
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: tests/report-skipped.sh JUNIT-FILE" >&2; exit 2; }
awk '
  function unescape(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
    gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
    return s
  }
  function take(line) {
    if (next_is_reason) { reason = line; next_is_reason = 0 }
    else if (line ~ /: Skipped$/) next_is_reason = 1
    else if (first == "" && line != "" && line !~ /^(\[|Note: |Running main)/) first = line
  }
  /<testcase / {
    match($0, /name="[^"]*"/)
    name = unescape(substr($0, RSTART + 6, RLENGTH - 7))
    sub(/  # GetParam\(\) = .*/, "", name)
    skipped = 0; reason = ""; first = ""; next_is_reason = 0; code = ""; in_output = 0
  }
  /<skipped / { skipped = 1; match($0, /message="[^"]*"/); code = substr($0, RSTART + 9, RLENGTH - 10) }
  /<system-out>/ { in_output = 1; sub(/.*<system-out>/, "") }
  in_output {
    line = $0
    if (sub(/<\/system-out>.*/, "", line)) in_output = 0
    take(unescape(line))
  }
  /<\/testcase>/ && skipped {
    printf "  %s: %s\n", name, reason != "" ? reason : first != "" ? first : code
  }
' "$1"
