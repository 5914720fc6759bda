# shellcheck shell=bash
# The summary line of one scripts/test suite; sourced by scripts/test and its test.

# second_tries <ctest log>: prints, in the order they first ran, the tests of that ctest run (its
# Testing/Temporary/LastTest.log) that ran more than once and passed on their last run, comma-separated: under
# --repeat until-pass those passed only on a later try. Each run is one record of the log, from "<n>/<m> Testing:
# <name>" to '"<name>" end time:'; its result is the last "Test Passed." or "Test Failed." line before that end.
# The test's command and output lie inside the record, so lines there that look like another record's are not
# read as one.
second_tries() {
  [ -f "$1" ] || return 0
  awk '
    open == "" && /^[0-9]+\/[0-9]+ Testing: / {
      open = substr($0, index($0, ": ") + 2)
      if (!(open in runs)) order[++count] = open
      runs[open]++
      result = ""
      next
    }
    open == "" { next }
    /^Test (Passed|Failed)\.$/ { result = $0; next }
    index($0, "\"" open "\" end time: ") == 1 {
      passed[open] = result == "Test Passed."
      open = ""
    }
    END {
      for (i = 1; i <= count; i++) {
        n = order[i]
        if (runs[n] > 1 && passed[n]) out = out (out == "" ? "" : ", ") n
      }
      print out
    }' "$1"
}

# suite_line <name> <passed|failed> <seconds> <ctest log>: "<name>: passed (3m 10s)", with "; passed on the second
# try: <tests>" inside the brackets when a test of that run passed only after failing.
suite_line() {
  local name="$1" status="$2" secs="$3" retried
  retried="$(second_tries "$4")"
  printf '%s: %s (%dm %02ds%s)\n' "$name" "$status" $((secs / 60)) $((secs % 60)) \
    "${retried:+; passed on the second try: $retried}"
}
