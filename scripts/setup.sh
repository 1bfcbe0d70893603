#!/usr/bin/env bash
# Installs what the build, the application and the tests need. Idempotent: quick when all is there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Nothing changed since the last complete setup (no package installed or removed, no lock file
# changed, this script unchanged): done, without asking dpkg. Every run passes here.
setup_stamp=$root/.cache/setup-done
up_to_date() {
  [ -f "$setup_stamp" ] && [ "$setup_stamp" -nt /var/lib/dpkg/status ] && [ "$setup_stamp" -nt "${BASH_SOURCE[0]}" ] || return 1
  local dir
  for dir in page service e2e; do
    [ ! -f "$root/$dir/package-lock.json" ] || [ "$root/$dir/node_modules/.lock-stamp" -nt "$root/$dir/package-lock.json" ] ||
      return 1
  done
}
if up_to_date; then exit 0; fi

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl libssl-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libgl1-mesa-dri
  libcurl4-openssl-dev libsodium-dev libarchive-dev libbrotli-dev libicu-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev clang libclang-rt-14-dev
  xvfb xauth webkit2gtk-driver xdotool dbus dbus-x11 at-spi2-core minisign pkexec xdg-utils
  nodejs npm
)
# One query for all of them: this runs before every run, so it must be quick.
installed=" $(dpkg-query -W -f='${Package}=${Status}\n' "${packages[@]}" 2>/dev/null | sed -n 's/=install ok installed$//p' | tr '\n' ' ') "
missing=()
for p in "${packages[@]}"; do
  [[ $installed == *" $p "* ]] || missing+=("$p")
done
# Keep a newer Node.js that is already on the machine rather than Debian's.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=(); for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# Page dependencies from the lock file.
for dir in page service e2e; do
  if [ -f "$root/$dir/package-lock.json" ]; then
    stamp="$root/$dir/node_modules/.lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$root/$dir/package-lock.json" "$stamp"; then
      echo "setup: installing the npm packages of $dir/"
      (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error)
      mkdir -p "$root/$dir/node_modules" && cp "$root/$dir/package-lock.json" "$stamp"
    fi
  fi
done
mkdir -p "$root/.cache" && touch "$setup_stamp"
