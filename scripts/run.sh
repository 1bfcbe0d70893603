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
./build/src/tolven-studio "$@"
