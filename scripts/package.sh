#!/usr/bin/env bash
# Makes the release archive of a build: what `cmake --install` puts into an installation folder
# (the program, its web process extension and the installation marker) under one top folder,
# as the tar.gz that an update installs.
#   scripts/package.sh [BUILD_DIR] [OUT.tar.gz]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
out=${2:-$build/tolven-studio-linux-$(uname -m).tar.gz}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/tolven-studio" >/dev/null
tar -C "$stage" -czf "$out" tolven-studio
echo "$out"
