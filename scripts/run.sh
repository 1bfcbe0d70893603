#!/usr/bin/env bash
# Runs the application against the stand-in maker service on loopback: installs what is
# missing, builds the application when something changed, starts the stand-in and waits until
# it answers, then runs the app (inside a session bus of its own when the desktop has none, so
# that tolven: links from the browser reach it). Everything it started stops when the app ends
# or on Ctrl-C. Arguments are passed to the app. Tool output goes to build/run/*.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
logs=build/run
app=$root/build/src/tolven-studio
mkdir -p "$logs"

say() { printf '%s\n' "$*"; }
warn() { printf 'run.sh: %s\n' "$*" >&2; }
die() {
  warn "$*"
  exit 1
}

source scripts/stage.sh
# step LABEL LOG COMMAND...: one line for the step, one a minute while it lasts; its output in
# LOG, shown only when it fails.
step() {
  local label=$1 log=$2
  shift 2
  say "$label"
  if ! stage_run "$log" "$@"; then
    tail -n 30 "$log" >&2
    die "$label failed; all of its output is in $log"
  fi
}

# --- what this run started, and how it is stopped again ---------------------------------------
stand_in=""
app_pid=""
handler_desktop=tolven-studio-run.desktop
handler_dir=${XDG_DATA_HOME:-$HOME/.local/share}/applications
handler_list=${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list
handler_before_file=$root/$logs/handler-before
handler_job=""
bus_file=$root/$logs/bus
bus_mark=""

# What the bus started (the settings service) outlives it otherwise: it carries the bus's mark.
stop_bus_services() {
  [ -n "$bus_mark" ] || return 0
  local pids=() f
  for f in $(grep -lzx "TOLVEN_RUN_BUS=$bus_mark" /proc/[0-9]*/environ 2>/dev/null); do
    f=${f#/proc/}
    pids+=("${f%/environ}")
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null
  sleep 0.2
  kill -KILL "${pids[@]}" 2>/dev/null
  return 0
}

has_bus() { [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; }

# Without a bus, xdg-mime's desktop check would start one through X11 that outlives the run.
xdg_mime() {
  if has_bus; then xdg-mime "$@"; else DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null xdg-mime "$@"; fi
}

unregister_handler() {
  [ -n "$handler_job" ] || return 0
  wait "$handler_job" 2>/dev/null || true
  local handler_before
  handler_before=$(cat "$handler_before_file" 2>/dev/null || true)
  rm -f "$handler_dir/$handler_desktop" "$handler_before_file"
  if [ -n "$handler_before" ] && [ "$handler_before" != "$handler_desktop" ]; then
    xdg_mime default "$handler_before" x-scheme-handler/tolven 2>/dev/null ||
      warn "could not give tolven: links back to $handler_before"
  elif [ -f "$handler_list" ]; then
    sed -i "/^x-scheme-handler\/tolven=$handler_desktop;\?\$/d" "$handler_list"
  fi
}

cleanup() {
  trap - EXIT INT TERM HUP
  set +e  # stop all that can be stopped, whatever fails on the way
  [ -n "$app_pid" ] && kill -TERM "$app_pid" 2>/dev/null
  [ -n "$stand_in" ] && kill -TERM "$stand_in" 2>/dev/null
  [ -n "$app_pid" ] && wait "$app_pid" 2>/dev/null
  [ -n "$bus_daemon" ] && kill -TERM "$bus_daemon" 2>/dev/null
  wait 2>/dev/null || true
  stop_bus_services
  unregister_handler
  rm -f "$bus_file"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# --- stand-in maker service ------------------------------------------------------------------
# The app has the maker's origins compiled in; the stand-in listens where they point.
origin_port() {
  local settings
  settings=$(<config/service.json)
  [[ $settings =~ \"$1\"[[:space:]]*:[[:space:]]*\"[^\"]*:([0-9]+)\" ]] || die "config/service.json: $1 names no port"
  echo "${BASH_REMATCH[1]}"
}

port_holder() {
  ss -Hltnp "sport = :$1" 2>/dev/null | grep -o 'users:(("[^"]*",pid=[0-9]*' | head -n 1 |
    sed 's/users:(("\([^"]*\)",pid=\([0-9]*\)/ (held by \1, pid \2)/'
}

# Starts it in the background; its ready line is read on fd 3 by wait_for_stand_in.
start_stand_in() {
  local site_port preview_port ready_pipe=$logs/stand-in.ready
  site_port=$(origin_port siteOrigin)
  preview_port=$(origin_port previewOrigin)
  rm -f "$ready_pipe"
  mkfifo "$ready_pipe"
  mkdir -p build/stand-in
  node service/server.mjs --pki build/pki --site-port "$site_port" --preview-port "$preview_port" \
    --state build/stand-in/state.json --control-secret-file build/stand-in/control-secret \
    >"$ready_pipe" 2>"$logs/stand-in.log" 4<&- &
  stand_in=$!
  exec 3<"$ready_pipe"
  rm -f "$ready_pipe"
}

wait_for_stand_in() {
  local status=0 taken
  local origins='"site":"([^"]*)","preview":"([^"]*)"'
  if IFS= read -r -t 30 ready <&3 && [[ $ready =~ $origins ]]; then
    site=${BASH_REMATCH[1]}
    preview=${BASH_REMATCH[2]}
    return
  fi
  kill -0 "$stand_in" 2>/dev/null && kill -TERM "$stand_in"
  wait "$stand_in" || status=$?
  stand_in=""
  taken=$(sed -n 's/^server.mjs: port \([0-9]*\) is already in use$/\1/p' "$logs/stand-in.log")
  if [ "$status" -eq 3 ] && [ -n "$taken" ]; then
    die "port $taken is already in use$(port_holder "$taken"), so the stand-in maker service cannot start.
Stop that program, or choose other ports: config/service.json says which ports the stand-in uses.
Set siteOrigin and previewOrigin there (for example https://localhost:48801 and
https://127.0.0.1:48802; the update endpoint and the download page follow siteOrigin) and run
scripts/run.sh again; the application is rebuilt for them. TOLVEN Studio was not started."
  fi
  cat "$logs/stand-in.log" >&2
  die "the stand-in maker service did not start. TOLVEN Studio was not started."
}

# --- session bus ------------------------------------------------------------------------------
# Without one, every tolven: link would start a second app. The bus of this run carries a mark
# that goes to what it starts, which outlives it otherwise; the app does not get the mark, so
# that what it opened (a browser) outlives the run.

# Of a desktop's services only settings (dconf) can be started on it: portals and the
# accessibility bus serve nobody on a bus that only this run knows (and leave processes and a
# FUSE mount behind), and starting them delays the window by a fifth of a second.
write_bus_config() {
  local services=$root/$logs/bus-services f
  [ "$logs/bus.conf" -nt "${BASH_SOURCE[0]}" ] && return
  rm -rf "$services"
  mkdir -p "$services"
  for f in /usr/share/dbus-1/services/ca.desrt.dconf.service; do
    [ -f "$f" ] && ln -s "$f" "$services/"
  done
  cat >"$logs/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
}

start_bus() {
  local bus_pipe=$logs/bus.ready
  bus_mark=$$.$RANDOM$RANDOM
  write_bus_config
  rm -f "$bus_pipe"
  mkfifo "$bus_pipe"
  TOLVEN_RUN_BUS=$bus_mark dbus-daemon --config-file="$logs/bus.conf" --nofork --print-address=5 5>"$bus_pipe" 3<&- \
    >"$logs/bus.log" 2>&1 &
  bus_daemon=$!
  exec 4<"$bus_pipe"
  rm -f "$bus_pipe"
}

wait_for_bus() {
  IFS= read -r -t 30 bus_address <&4 && [ -n "$bus_address" ] || die "the session bus did not start (see $logs/bus.log)"
  exec 4<&-
  printf '%s\n' "$bus_address" >"$bus_file.part" && mv "$bus_file.part" "$bus_file"
}

# --- set up and build; the stand-in and the bus start meanwhile when they can --------------------
bus_daemon=""
bus_address=""
# Early only with a Node.js the stand-in accepts; set-up provides one otherwise.
source scripts/node-env.sh
[ -n "$tolven_node" ] && [ -s build/pki/server.pem ] && start_stand_in
has_bus || { command -v dbus-daemon >/dev/null && start_bus; }
step "Checking what the run needs…" "$logs/setup.log" bash scripts/setup.sh
source scripts/node-env.sh
building="Building the application…"
[ -f build/build.ninja ] || building="Building the application (the first time takes a few minutes)…"
step "$building" "$logs/build.log" bash scripts/build.sh --app
if grep -q '^ninja: no work to do' "$logs/build.log" && grep -q '^page: up to date' "$logs/build.log"; then
  say "  up to date, nothing rebuilt"
fi
say "Starting the stand-in maker service…"
[ -n "$stand_in" ] || start_stand_in
site=""
preview=""
wait_for_stand_in

# --- tolven: links -----------------------------------------------------------------------------
# The browser hands the sign-in back as a tolven: link; while this run lasts, this build takes
# them, through the bus of this run when it made one.
write_handler() {
  cat >"$logs/open-url" <<EOF
#!/bin/sh
# Hands a tolven: link to the app of scripts/run.sh, over the session bus that run started.
if bus=\$(cat '$bus_file' 2>/dev/null) && [ -n "\$bus" ]; then export DBUS_SESSION_BUS_ADDRESS="\$bus"; fi
exec '$app' --open-url "\$1"
EOF
  chmod +x "$logs/open-url"
  # Quoted only when it must be: xdg-open's own reading of Exec does not understand quotes.
  local exec_path=$root/$logs/open-url
  [[ $exec_path =~ [[:space:]] ]] && exec_path="\"$exec_path\""
  mkdir -p "$handler_dir" &&
    printf '%s\n' '[Desktop Entry]' 'Type=Application' 'Name=TOLVEN Studio (scripts/run.sh)' 'NoDisplay=true' \
      "Exec=$exec_path %u" 'MimeType=x-scheme-handler/tolven;' >"$handler_dir/$handler_desktop"
}

register_handler() {
  local problem out now
  xdg_mime query default x-scheme-handler/tolven >"$handler_before_file" 2>/dev/null || true
  if ! problem=$(write_handler 2>&1); then
    warn "could not make this build the handler of tolven: links, so a sign-in in the browser cannot come back to the app: ${problem//$'\n'/ }"
    return 0
  fi
  # xdg-mime may fail and still exit with 0: what counts is what it answers afterwards.
  out=$(xdg_mime default "$handler_desktop" x-scheme-handler/tolven 2>&1) || true
  now=$(xdg_mime query default x-scheme-handler/tolven 2>/dev/null) || true
  [ "$now" = "$handler_desktop" ] ||
    warn "could not make this build the handler of tolven: links (they go to ${now:-nothing}), so a sign-in in the browser cannot come back to the app${out:+: ${out//$'\n'/ }}"
}

# --- the application -----------------------------------------------------------------------------

say "Starting TOLVEN Studio…"
say "Stand-in maker service: $site (shop previews: $preview)"
say "Demo account: demo@corvane.test, password \"demo\""
if ! has_bus; then
  [ -n "$bus_daemon" ] || start_bus
  wait_for_bus
fi
if [ -n "$bus_address" ]; then
  # No accessibility bus can be reached on this bus (see write_bus_config).
  DBUS_SESSION_BUS_ADDRESS=$bus_address NO_AT_BRIDGE=1 "$app" "$@" 3<&- &
else
  "$app" "$@" 3<&- &
fi
app_pid=$!
# In the background: xdg-mime is slow, and a link only comes back after the user signs in.
register_handler 3<&- &
handler_job=$!
status=0
wait "$app_pid" || status=$?
app_pid=""
exit "$status"
