#!/bin/sh
# run_installed.sh <build tree> <deps folder> <command> [argument...]
# Installs the build tree into a temporary folder and runs the command with ORVEK_BINARY naming the installed
# program, in a mount namespace of its own in which a read-only tmpfs lies over the deps folder: the command and
# every program it starts find that folder empty but for the Node scripts/setup may have put there (deps/node,
# which may be the one running the command), and nothing changes for anyone else. The namespace needs root or
# unprivileged user namespaces. ORVEK_CMAKE names cmake (default: the one on PATH).
set -eu
build="$1"
deps="$2"
shift 2
prefix="$(mktemp -d "${TMPDIR:-/tmp}/orvek-install-XXXXXX")"
node_keep="$(mktemp -d "${TMPDIR:-/tmp}/orvek-node-XXXXXX")"
trap 'rm -rf "$prefix"; rmdir "$node_keep"' EXIT
"${ORVEK_CMAKE:-cmake}" --install "$build" --prefix "$prefix" >/dev/null
as_root=""
[ "$(id -u)" -eq 0 ] || as_root="--map-root-user"
# shellcheck disable=SC2016,SC2086
ORVEK_BINARY="$prefix/bin/orvek" unshare --mount $as_root -- sh -c '
  deps="$1" keep="$2"
  shift 2
  if [ -d "$deps/node" ]; then
    mount --bind "$deps/node" "$keep" && mount -t tmpfs -o size=4k orvek-hidden "$deps" && mkdir "$deps/node" &&
      mount --bind "$keep" "$deps/node" && mount -o remount,ro "$deps" || exit 1
  else
    mount -t tmpfs -o ro,size=4k orvek-hidden "$deps" || exit 1
  fi
  exec "$@"' sh "$deps" "$node_keep" "$@"
