#!/usr/bin/env bash
# Sets up, builds and runs every test: C++ (ctest), page (Vitest), end to end (WebDriver under Xvfb).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
status=0
echo "== C++ tests"
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 300) || status=1
if [ -f page/package.json ]; then
  echo "== page tests"
  (cd page && npx vitest run) || status=1
fi
if [ -f e2e/package.json ]; then
  echo "== end-to-end tests"
  (cd e2e && npm test) || status=1
fi
exit $status
