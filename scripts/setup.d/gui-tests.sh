#!/usr/bin/env bash
# Packages of the WebDriver tests (tests/gui: selenium-webdriver): `npm ci` when node_modules is missing or the
# lock file changed since the last install. No install scripts run.
set -euo pipefail
: "${ROOT:?ROOT must name the repository root}"

dir="$ROOT/tests/gui"
lock="$dir/package-lock.json"
stamp="$dir/node_modules/.orvek-lock.sha256"
[ -f "$lock" ] || exit 0

want="$(sha256sum "$lock" | cut -d' ' -f1)"
if [ -d "$dir/node_modules" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
  exit 0
fi
echo "setup: installing the WebDriver test packages (npm ci)"
(cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
echo "$want" >"$stamp"
