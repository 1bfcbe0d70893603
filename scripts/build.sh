#!/usr/bin/env bash
# Builds the page into dist/app, then the application and its tests into build/.
#   --app   the application only (what a run needs), no tests or benchmarks
# The page is built only when its inputs changed, so an unchanged tree rebuilds nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/node-env.sh
targets=()
[ "${1:-}" = --app ] && targets=(tolven-studio)

# What the page's build reads: its sources, the service settings, and the revision and state
# of the tree that its build record names.
page_inputs() {
  {
    git rev-parse HEAD 2>/dev/null || echo no-commit
    [ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ] || echo dirty
    echo "${SOURCE_DATE_EPOCH:-}"
    find page config -path page/node_modules -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
  } | sha256sum | cut -d' ' -f1
}

if [ -f page/package.json ]; then
  stamp=dist/app.inputs
  inputs=$(page_inputs)
  if [ -f dist/app/index.html ] && [ "$(cat "$stamp" 2>/dev/null)" = "$inputs" ]; then
    echo "page: up to date"
  else
    rm -f "$stamp"
    (cd page && npm run --silent build)
    echo "$inputs" > "$stamp"
  fi
fi
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# Ninja itself: it re-runs CMake when the build files change, and starts quicker than cmake --build.
ninja -C build ${CMAKE_BUILD_PARALLEL_LEVEL:+-j "$CMAKE_BUILD_PARALLEL_LEVEL"} "${targets[@]}"
