#!/usr/bin/env bash
# Builds the page into dist/app, then the application and its tests into build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ -f page/package.json ]; then
  (cd page && npm run --silent build)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
