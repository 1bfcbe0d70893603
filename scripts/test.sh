#!/usr/bin/env bash
# Sets up, builds and runs every test: C++ (ctest, also under AddressSanitizer and
# UndefinedBehaviorSanitizer), page (Vitest), stand-in service, end to end (WebDriver under Xvfb).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
# A second build for the end-to-end suite: its embedded page also holds small files of every
# kind (for the asset test; they never ship), it calls itself 0.2.8, so the update test can
# offer it as the newer release, and it reads a copy of config/service.json whose two origins
# are 1000 ports higher, so the port test can show that every address follows that file. It
# trusts the same test PKI as build/.
mkdir -p build-fixture
node -e 'const fs = require("node:fs"); const [from, to] = process.argv.slice(1);
  const s = JSON.parse(fs.readFileSync(from, "utf8"));
  for (const k of ["siteOrigin", "previewOrigin"]) { const u = new URL(s[k]); u.port = Number(u.port) + 1000; s[k] = u.origin; }
  fs.writeFileSync(to, JSON.stringify(s, null, 2) + "\n");' config/service.json build-fixture/service-moved.json
rm -rf build-fixture/page
(cd page && TOLVEN_SERVICE_FILE="$root/build-fixture/service-moved.json" npx vite build --logLevel warn \
  --outDir "$root/build-fixture/page" --emptyOutDir)
cp -R e2e/fixtures/page/. build-fixture/page/
cmake -S . -B build-fixture -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEN_PAGE_DIR="$root/build-fixture/page" -DTOLVEN_VERSION=0.2.8 \
  -DTOLVEN_SERVICE_FILE="$root/build-fixture/service-moved.json" \
  -DTOLVEN_UPDATE_PUBKEY_FILE="$root/build/pki/update.pub" -DTOLVEN_EXTRA_ROOTS="$root/build/pki/ca.pem" >/dev/null
cmake --build build-fixture --target tolven-studio
jobs=$(nproc)
status=0
step() { echo; echo "== $*"; }

step "C++ tests"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 300) || status=1

step "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$san" -DCMAKE_C_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="$san" >/dev/null
cmake --build build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  LSAN_OPTIONS=suppressions="$root/scripts/lsan.supp":print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$jobs" --timeout 600) || status=1

step "fuzz targets (built with clang; a short run of each here, long runs with scripts/fuzz.sh)"
bash scripts/fuzz.sh runs=5000 "$jobs" || status=1

if [ -f page/package.json ]; then
  step "page tests"
  (cd page && npx vitest run) || status=1
fi
if [ -f service/package.json ]; then
  step "stand-in service tests"
  (cd service && npm test) || status=1
fi
if [ -f e2e/package.json ]; then
  step "end-to-end tests"
  # A hang must fail the run, not use up the CI's time.
  (cd e2e && TOLVEN_APP="$root/build/src/tolven-studio" TOLVEN_FIXTURE_APP="$root/build-fixture/src/tolven-studio" \
    timeout --kill-after=30 2400 npm test) || status=1
fi
if [ -f e2e/firstrun.test.mjs ]; then
  step "first run: scripts/run.sh from a fresh clone"
  (cd e2e && timeout --kill-after=30 1800 npm run --silent test:firstrun) || status=1
fi
exit $status
