#!/usr/bin/env bash
# Sets up, builds and runs the application against the stand-in maker service on loopback.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
pids=()
if [ -f service/server.mjs ]; then
  node service/server.mjs --pki build/pki &
  pids+=($!)
fi
trap 'kill ${pids[*]} 2>/dev/null || true' EXIT
# The browser hands the sign-in back through tolven: links; let them reach this build.
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
sed "s|^Exec=tolven-studio |Exec=$root/build/src/tolven-studio |" packaging/tolven-studio.desktop > "$apps/tolven-studio.desktop"
gio mime x-scheme-handler/tolven tolven-studio.desktop >/dev/null 2>&1 || true
./build/src/tolven-studio "$@"
