#!/usr/bin/env bash
# build_frontend.sh <repository root> <embed tool> <generated source> <stamp> [browser]
# Installs the front end's packages when they are missing or stale (the setup step of scripts/setup), builds the
# pages with Vite into frontend/dist and writes the embedded asset table from it. With "browser", builds the
# browser-mode pages (with the mock backend, for the page tests) into frontend/dist-browser instead. Several build
# folders share frontend/, so the whole step runs under one lock.
set -euo pipefail
root="$1" embed="$2" out="$3" stamp="$4" mode="${5:-production}"
dir="$root/frontend"
case "$mode" in
  production) dist="$dir/dist" ;;
  browser) dist="$dir/dist-browser" ;;
  *) echo "build_frontend.sh: unknown mode $mode" >&2; exit 2 ;;
esac

lock="${TMPDIR:-/tmp}/orvek-frontend-$(printf '%s' "$dir" | cksum | cut -d' ' -f1).lock"
exec 9>"$lock"
flock 9

# The Node scripts/setup chose (deps/node when it fetched one) runs npm and Vite.
# shellcheck source=scripts/lib/node.sh
. "$root/scripts/lib/node.sh"
use_setup_node "$root/deps"
ROOT="$root" bash "$root/scripts/setup.d/npm-packages.sh"
(cd "$dir" && node node_modules/.bin/vite build --mode "$mode" --logLevel warn)
mkdir -p "$(dirname "$out")"
"$embed" "$dist" "$out"
touch "$stamp"
