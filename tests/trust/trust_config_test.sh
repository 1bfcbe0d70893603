#!/usr/bin/env bash
# What the build trusts: the rules of cmake/trust.cmake, case by case, then one whole configure
# of a release, which must refuse the stand-in's update key.
# Usage: trust_config_test.sh SOURCE_DIR STANDIN_PKI_DIR
set -uo pipefail
src=${1:?source dir}
pki=${2:?stand-in PKI dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mozilla=/usr/share/ca-certificates/mozilla

mkdir -p "$work/empty" "$work/notpem" "$work/with-ca"
echo "not a certificate" > "$work/notpem/a.crt"
cp "$mozilla"/*.crt "$work/with-ca/"
cp "$pki/ca.pem" "$work/with-ca/zz-standin.crt"
cp "$pki/update.pub" "$work/standin-key.pub"
printf 'untrusted comment: minisign public key 0000000000000000\nRWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n' > "$work/maker-key.pub"

failures=0
# name | expected (pass or a piece of the error) | -D settings
check() {
  local name=$1 expect=$2
  shift 2
  local out rc
  out=$(cmake -DTOLVEN_STANDIN_PKI="$pki" "$@" -P "$src/cmake/trust.cmake" 2>&1)
  rc=$?
  if [ "$expect" = pass ]; then
    [ $rc -eq 0 ] && return
  elif [ $rc -ne 0 ] && grep -qF -- "$expect" <<<"$out"; then
    return
  fi
  echo "FAIL $name (exit $rc, expected: $expect)"
  echo "$out" | sed 's/^/    /'
  failures=$((failures + 1))
}

release=(-DTOLVEN_RELEASE=ON -DTOLVEN_EXTRA_ROOTS= -DTOLVEN_UPDATE_PUBKEY_FILE="$work/maker-key.pub")

check "the published list" pass -DTOLVEN_BUILTIN_ROOTS="$mozilla"
check "a missing list" "is not a folder" -DTOLVEN_BUILTIN_ROOTS="$work/missing"
check "an empty list" "holds no root certificate" -DTOLVEN_BUILTIN_ROOTS="$work/empty"
check "a list without certificates" "holds no root certificate" -DTOLVEN_BUILTIN_ROOTS="$work/notpem"
check "the machine's trust store" "machine's trust store" -DTOLVEN_BUILTIN_ROOTS=/etc/ssl/certs
check "a run build with the stand-in's CA and key" pass -DTOLVEN_BUILTIN_ROOTS="$mozilla" \
  -DTOLVEN_EXTRA_ROOTS="$pki/ca.pem" -DTOLVEN_UPDATE_PUBKEY_FILE="$pki/update.pub"
check "a release" pass -DTOLVEN_BUILTIN_ROOTS="$mozilla" "${release[@]}"
check "a release with extra roots" "trusts no extra roots" -DTOLVEN_BUILTIN_ROOTS="$mozilla" "${release[@]}" \
  -DTOLVEN_EXTRA_ROOTS="$pki/ca.pem"
check "a release with the stand-in's key" "stand-in's update key" -DTOLVEN_BUILTIN_ROOTS="$mozilla" "${release[@]}" \
  -DTOLVEN_UPDATE_PUBKEY_FILE="$work/standin-key.pub"
check "a release without a key" "needs the maker's update key" -DTOLVEN_BUILTIN_ROOTS="$mozilla" "${release[@]}" \
  -DTOLVEN_UPDATE_PUBKEY_FILE=
check "a release whose roots hold the stand-in's CA" "stand-in's test CA" -DTOLVEN_BUILTIN_ROOTS="$work/with-ca" \
  "${release[@]}"

# The switch itself: a release configured with the defaults keeps the stand-in's key and stops.
out=$(cmake -S "$src" -B "$work/release" -G Ninja -DTOLVEN_RELEASE=ON 2>&1)
rc=$?
if [ $rc -eq 0 ] || ! grep -qF "stand-in's update key" <<<"$out"; then
  echo "FAIL a release configure with the defaults (exit $rc)"
  echo "$out" | tail -20 | sed 's/^/    /'
  failures=$((failures + 1))
fi

[ $failures -eq 0 ] && echo "trust configuration: all cases hold"
exit $((failures > 0))
