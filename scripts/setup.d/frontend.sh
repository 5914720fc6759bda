#!/usr/bin/env bash
# Front-end packages: `npm ci` in frontend/ (no install scripts run) when node_modules is missing or the lock file
# changed since the last install. Vite needs npm 11; an older npm is replaced by npm 11 from the registry first.
set -euo pipefail
: "${ROOT:?ROOT must name the repository root}"

dir="$ROOT/frontend"
lock="$dir/package-lock.json"
stamp="$dir/node_modules/.orvek-lock.sha256"
[ -f "$lock" ] || exit 0

want="$(sha256sum "$lock" | cut -d' ' -f1)"
if [ -d "$dir/node_modules" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
  exit 0
fi

npm_major="$(npm --version | cut -d. -f1)"
if [ "$npm_major" -lt 11 ]; then
  echo "setup: npm $(npm --version) is older than 11; installing npm@11"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || [ -w "$(npm prefix -g)/lib" ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" npm install -g --no-audit --no-fund npm@11 >/dev/null
  hash -r
fi

echo "setup: installing front-end packages (npm ci)"
(cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
echo "$want" >"$stamp"
