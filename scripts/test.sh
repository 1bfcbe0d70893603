#!/usr/bin/env bash
# Sets up, builds and runs every test: C++ (ctest, also under AddressSanitizer and
# UndefinedBehaviorSanitizer), a brief run of each fuzz target, page (Vitest), stand-in service,
# end to end (WebDriver under Xvfb) and a newcomer's first scripts/run.sh.
# One line per stage with its time and result, a line a minute while a stage lasts; each stage's
# own output goes to build/test-logs/<stage>.log (named at the end; the end of it is shown when
# the stage fails). With ccache on the machine (set-up installs it) the builds share one cache:
# the end-to-end fixture build and the first run's build then compile only what differs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/stage.sh

# Plain text in the logs.
export NO_COLOR=1 GTEST_COLOR=no
unset FORCE_COLOR
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  # Paths relative to the tree, and not the build folder's own name, so that build/,
  # build-fixture/ and a clone inside the tree share their objects.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=1
  CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
  export CCACHE_DIR
fi
jobs=$(nproc)
logs=build/test-logs
mkdir -p "$logs"
rm -f "$logs"/*.log
status=0
passed=0
failed=0
begun=$SECONDS

# stage NAME LABEL COMMAND...: runs COMMAND with its output in $logs/NAME.log, then prints one
# line: the label, the time, the result and what its test runner counted.
stage() {
  local name=$1 log=$logs/$1.log start=$SECONDS rc=0 result counts=""
  local stage_label=$2
  shift 2
  stage_run "$log" "$@" || rc=$?
  count_tests "$log"
  result=ok
  [ $rc -eq 0 ] || result="FAILED (exit status $rc)"
  printf '%-44s %12s  %s%s\n' "$stage_label" "$(stage_time $((SECONDS - start)))" "$result" "${counts:+; $counts}"
  if [ $rc -ne 0 ]; then
    tail -n 40 "$log" | sed 's/^/    | /'
    status=1
  fi
  return 0
}

# What a test runner's closing lines say, as "N passed, M failed" in $counts; added to the totals
# (in this shell, not a subshell, so that the totals keep them).
count_tests() {
  local p="" f=""
  if grep -q 'tests passed, [0-9]* tests failed out of' "$1"; then # ctest
    read -r f total < <(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$1" | tail -n 1)
    p=$((total - f))
  elif grep -q '^ *Tests  ' "$1"; then # vitest
    p=$(sed -n 's/^ *Tests  .*\b\([0-9][0-9]*\) passed.*/\1/p' "$1" | tail -n 1)
    f=$(sed -n 's/^ *Tests  .*\b\([0-9][0-9]*\) failed.*/\1/p' "$1" | tail -n 1)
  elif grep -q '^# pass ' "$1"; then # node --test
    p=$(sed -n 's/^# pass //p' "$1" | tail -n 1)
    f=$(sed -n 's/^# fail //p' "$1" | tail -n 1)
  fi
  counts=""
  [ -n "$p$f" ] || return 0
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  counts="${p:-0} passed, ${f:-0} failed"
}

# The end-to-end suite's build: its embedded page also holds small files of every kind (for the
# asset test; they never ship), it calls itself 0.2.8, so the update test can offer it as the
# newer release, and it reads a copy of config/service.json whose two origins are 1000 ports
# higher, so the port test can show that every address follows that file. It trusts the same
# test PKI as build/.
build_fixture() {
  # Each step stops the stage: a stage runs under "||", where set -e does not apply.
  mkdir -p build-fixture || return
  node -e 'const fs = require("node:fs"); const [from, to] = process.argv.slice(1);
    const s = JSON.parse(fs.readFileSync(from, "utf8"));
    for (const k of ["siteOrigin", "previewOrigin"]) { const u = new URL(s[k]); u.port = Number(u.port) + 1000; s[k] = u.origin; }
    fs.writeFileSync(to, JSON.stringify(s, null, 2) + "\n");' config/service.json build-fixture/service-moved.json || return
  rm -rf build-fixture/page || return
  (cd page && TOLVEN_SERVICE_FILE="$root/build-fixture/service-moved.json" npx --no vite build --logLevel warn \
    --outDir "$root/build-fixture/page" --emptyOutDir) || return
  cp -R e2e/fixtures/page/. build-fixture/page/ || return
  cmake -S . -B build-fixture -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEN_PAGE_DIR="$root/build-fixture/page" \
    -DTOLVEN_VERSION=0.2.8 -DTOLVEN_SERVICE_FILE="$root/build-fixture/service-moved.json" \
    -DTOLVEN_UPDATE_PUBKEY_FILE="$root/build/pki/update.pub" -DTOLVEN_EXTRA_ROOTS="$root/build/pki/ca.pem" || return
  cmake --build build-fixture --target tolven-studio
}

# Only the test programs: the application and the benchmarks are built in build/ already.
san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
build_sanitized() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="$san" -DCMAKE_C_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="$san" || return
  cmake --build build-asan --target tolven_tests
}

# The scripts' own tests (set-up, trust configuration) do not run sanitized code: build/ runs them.
ctest_sanitized() (
  cd build-asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    LSAN_OPTIONS=suppressions="$root/scripts/lsan.supp":print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j"$jobs" --timeout 600 -LE '^(setup|trust)$'
)

echo "Logs of each stage: $logs/"
stage setup "Set-up" bash scripts/setup.sh
sed -n 's/^setup: /  /p' "$logs/setup.log"
source scripts/node-env.sh
stage build "Build: page, application, tests" bash scripts/build.sh
stage build-fixture "Build: end-to-end fixture application" build_fixture
stage ctest "C++ tests" bash -c 'cd build && ctest --output-on-failure -j"$1" --timeout 300' _ "$jobs"
stage build-asan "Build: tests with sanitizers" build_sanitized
stage ctest-asan "C++ tests under ASan and UBSan" ctest_sanitized
stage fuzz "Fuzz targets, 5000 inputs each (clang)" bash scripts/fuzz.sh runs=5000 "$jobs"
sed -n '/^target /,$p' "$logs/fuzz.log" | sed 's/^/  /'
[ ! -f page/package.json ] || stage page "Page tests (Vitest)" bash -c 'cd page && npx vitest run'
[ ! -f service/package.json ] || stage service "Stand-in service tests" bash -c 'cd service && npm test'
if [ -f e2e/package.json ]; then
  # A hang must fail the run, not use up the CI's time.
  stage e2e "End-to-end tests" bash -c 'cd e2e && TOLVEN_APP="$1/build/src/tolven-studio" \
    TOLVEN_FIXTURE_APP="$1/build-fixture/src/tolven-studio" timeout --kill-after=30 2400 npm test' _ "$root"
fi
[ ! -f e2e/firstrun.test.mjs ] ||
  stage firstrun "First run: scripts/run.sh from a fresh clone" \
    bash -c 'cd e2e && timeout --kill-after=30 1800 npm run --silent test:firstrun'

echo
echo "All stages: $(stage_time $((SECONDS - begun))). Each stage's output: $logs/*.log, fuzz runs: build-fuzz/logs/"
echo "tests: $passed passed, $failed failed"
exit $status
