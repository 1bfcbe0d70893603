# Sourced by run.sh and test.sh: runs one stage with its output in a log file, and says how far
# it is while it takes long.

# stage_run LOG COMMAND...: COMMAND's output goes to LOG; every minute a line tells the time so
# far and, for a build, ninja's steps done of all (after $stage_label, when set). Returns
# COMMAND's status.
stage_run() {
  local log=$1 pid start=$SECONDS next=60 rc=0 steps
  shift
  "$@" >"$log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if ((SECONDS - start >= next)); then
      next=$((next + 60))
      steps=$(grep -o '^\[[0-9]*/[0-9]*\]' "$log" 2>/dev/null | tail -n 1 | tr -d '[]') || true
      printf '  … %s%s%s\n' "${stage_label:+$stage_label: }" "$(stage_time $((SECONDS - start)))" "${steps:+, build step ${steps/\// of }}"
    fi
  done
  wait "$pid" || rc=$?
  return $rc
}

# stage_time SECONDS: "2 min 05 s" or "41 s".
stage_time() {
  if (($1 >= 60)); then printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); else printf '%d s' "$1"; fi
}
