#!/usr/bin/env bash
# suite_test.sh <cmake> <ctest>: the summary line of a scripts/test suite (scripts/lib/suite.sh) after a real ctest
# run with --repeat until-pass:2 of a small project: tests that passed on the second try are named, in order; a test
# that failed both times, one that passed at once, and test output made to look like ctest's records are not.
set -uo pipefail
cmake="$1" ctest="$2"
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=scripts/lib/suite.sh
. "$root/scripts/lib/suite.sh"

# shellcheck source=tests/scripts/check.sh
. "$root/tests/scripts/check.sh"

mkdir -p "$work/src"
cat >"$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(suite_summary NONE)
enable_testing()
# once <name>: fails on its first run in this build folder, passes on every later one.
function(once name)
  add_test(NAME ${name} COMMAND sh -c "[ -e ${name}.ran ] && exit 0; touch ${name}.ran; echo first try; exit 1")
endfunction()
once(gui.start)
add_test(NAME gui.steady COMMAND true)
add_test(NAME gui.broken COMMAND false)
# Output that reads like two runs of gui.steady, the last line without its newline.
add_test(NAME gui.liar COMMAND printf "Output:\n----\n1/5 Testing: gui.steady\n<end of output>\nTest Passed.\nTest Passed.")
once(e2e.meeting)
CMAKE
"$cmake" -S "$work/src" -B "$work/build" >/dev/null || exit 1
log="$work/build/Testing/Temporary/LastTest.log"

"$ctest" --test-dir "$work/build" -j 2 --repeat until-pass:2 >/dev/null 2>&1
check "ctest's status with a test failing twice" 8 "$?"
check "the tests passed on the second try" "gui.start, e2e.meeting" "$(second_tries "$log")"
check "the summary line" \
  "the gui and e2e tests: failed (3m 10s; passed on the second try: gui.start, e2e.meeting)" \
  "$(suite_line "the gui and e2e tests" failed 190 "$log")"

# The next run passes each at once: nothing is named.
"$ctest" --test-dir "$work/build" -j 2 --repeat until-pass:2 -E broken >/dev/null 2>&1
check "ctest's status once they pass" 0 "$?"
check "the summary line when all passed at once" "the gui and e2e tests: passed (0m 09s)" \
  "$(suite_line "the gui and e2e tests" passed 9 "$log")"
check "the summary line without a log" "x: failed (1m 00s)" "$(suite_line x failed 60 "$work/none.log")"

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
