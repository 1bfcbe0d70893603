#!/usr/bin/env bash
# A release has no test seams: it refuses --automation, and neither it nor its web process
# extension holds the automation hook or the carriage's fault variable. The ordinary build beside
# it holds both, which shows that the checks would see them.
# Configures and builds the program of a release (with a throw-away maker key) in RELEASE_DIR,
# kept between runs so that a second run rebuilds only what changed.
# Usage: release_seams_test.sh SOURCE_DIR ORDINARY_BUILD_DIR RELEASE_DIR
set -uo pipefail
src=${1:?source dir}
ordinary=${2:?ordinary build dir}
release=${3:?release build dir}

fail() {
  echo "FAIL $*"
  exit 1
}

# The maker's key of this release: any key but the stand-in's. Kept, so the build stays current.
mkdir -p "$release/maker"
if [ ! -s "$release/maker/update.pub" ]; then
  node "$src/scripts/gen-minisign-key.mjs" "$release/maker" || fail "could not make a maker key"
fi
configure=(cmake -S "$src" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEN_RELEASE=ON
  -DTOLVEN_EXTRA_ROOTS= -DTOLVEN_UPDATE_PUBKEY_FILE="$release/maker/update.pub")
if ! out=$("${configure[@]}" 2>&1); then
  echo "$out" | tail -20
  fail "the release does not configure"
fi
start=$SECONDS
if ! out=$(cmake --build "$release" --target tolven-studio 2>&1); then
  echo "$out" | tail -30
  fail "the release does not build"
fi
echo "release program built in $((SECONDS - start)) s"

program=$release/src/tolven-studio

# --automation stops the start with a message, fault variable or not, display or not.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY TOLVEN_CARRIAGE_FAULT=short timeout 60 "$program" --automation 2>&1)
rc=$?
[ $rc -ne 0 ] || fail "the release started with --automation"
grep -qF -- "--automation is not available in a release build" <<<"$out" ||
  fail "the release's refusal of --automation says: $out (exit $rc)"

# What the seams leave in a binary: the fault variable's name in the extension, and the
# automation session's signal in the program.
holds() { grep -qaF -- "$2" "$1"; }
for build in "$ordinary" "$release"; do
  for pair in "src/tolven-studio-extensions/libtolven-carriage.so TOLVEN_CARRIAGE_FAULT" \
    "src/tolven-studio automation-started"; do
    read -r file text <<<"$pair"
    [ -f "$build/$file" ] || fail "no $build/$file"
    if [ "$build" = "$ordinary" ]; then
      holds "$build/$file" "$text" || fail "the ordinary build's $file does not hold $text: the check sees nothing"
    else
      holds "$build/$file" "$text" && fail "the release's $file still holds $text"
    fi
  done
done
echo "release: --automation refused, no automation hook, no carriage fault"
