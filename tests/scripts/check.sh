# shellcheck shell=bash
# What the script tests share: a scratch folder removed at exit, and check, which counts what differs.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
check() { # check <what> <expected> <got>
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
