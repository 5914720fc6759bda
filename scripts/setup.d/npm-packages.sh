#!/usr/bin/env bash
# Node packages: the front end's (frontend/) and the WebDriver tests' (tests/gui: selenium-webdriver). Each
# folder gets `npm ci` (no install scripts run) when its node_modules is missing or its lock file changed since
# the last install. Vite needs npm 11; an older npm is replaced by npm 11 from the registry first.
set -euo pipefail
: "${ROOT:?ROOT must name the repository root}"

npm_checked=0
ensure_npm_11() {
  [ "$npm_checked" -eq 0 ] || return 0
  npm_checked=1
  local npm_major
  npm_major="$(npm --version | cut -d. -f1)"
  if [ "$npm_major" -lt 11 ]; then
    echo "setup: npm $(npm --version) is older than 11; installing npm@11"
    local sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || [ -w "$(npm prefix -g)/lib" ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" npm install -g --no-audit --no-fund npm@11 >/dev/null
    hash -r
  fi
}

# install <folder> <what, for the log>
install() {
  local dir="$ROOT/$1" what="$2"
  local lock="$dir/package-lock.json"
  local stamp="$dir/node_modules/.orvek-lock.sha256"
  [ -f "$lock" ] || return 0
  local want
  want="$(sha256sum "$lock" | cut -d' ' -f1)"
  if [ -d "$dir/node_modules" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
    return 0
  fi
  ensure_npm_11
  echo "setup: installing $what (npm ci)"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$want" >"$stamp"
}

install frontend "the front-end packages"
install tests/gui "the WebDriver test packages"
