# Sourced by run.sh and test.sh: runs one stage with its output in a log file, and says how far
# it is while it takes long.

# stage_run LOG COMMAND...: COMMAND's output goes to LOG; every minute a line tells the time so
# far and, for a build, ninja's steps done of all (after $stage_label, when set). Returns
# COMMAND's status. COMMAND runs in the foreground, so that Ctrl-C reaches it as before.
stage_run() {
  local log=$1 reporter rc=0
  shift
  : >"$log"
  stage_progress "$log" "$BASHPID" &
  reporter=$!
  "$@" >"$log" 2>&1 || rc=$?
  kill "$reporter" 2>/dev/null || true
  wait "$reporter" 2>/dev/null || true
  return $rc
}

# stage_progress LOG OWNER: a line a minute until killed, or until the shell OWNER is gone.
stage_progress() {
  local log=$1 owner=$2 start=$SECONDS next=60 steps
  while kill -0 "$owner" 2>/dev/null; do
    sleep 1
    ((SECONDS - start >= next)) || continue
    next=$((next + 60))
    steps=$(grep -o '^\[[0-9]*/[0-9]*\]' "$log" 2>/dev/null | tail -n 1 | tr -d '[]') || true
    printf '  … %s%s%s\n' "${stage_label:+$stage_label: }" "$(stage_time $((SECONDS - start)))" "${steps:+, build step ${steps/\// of }}"
  done
}

# stage_time SECONDS: "2 min 05 s" or "41 s".
stage_time() {
  if (($1 >= 60)); then printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); else printf '%d s' "$1"; fi
}
