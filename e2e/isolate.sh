#!/usr/bin/env bash
# Runs the command in a network namespace of its own when it can (as root), with only loopback
# up: the stand-in's fixed ports are then this run's alone, whatever else the machine runs.
# Otherwise runs it on the host's network, where a taken port stops the run with a message.
set -euo pipefail
if [ "${TOLVEN_E2E_NETNS:-}" != 1 ] && [ "$(id -u)" = 0 ] && command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVEN_E2E_NETNS=1 bash -c 'ip link set lo up && exec "$@"' isolate "$@"
fi
exec "$@"
