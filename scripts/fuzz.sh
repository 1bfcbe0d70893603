#!/usr/bin/env bash
# Runs every libFuzzer target (or the ones named) in turn, from its committed seeds plus what
# earlier runs found, and prints executions, time and coverage of each. Needs clang.
#   scripts/fuzz.sh 600              each target for 600 s
#   scripts/fuzz.sh 600 3            three targets at a time
#   scripts/fuzz.sh runs=5000        each target for 5000 inputs (the brief run of scripts/test.sh);
#                                    FUZZ_MAX_TIME=<s> also bounds the time
#   scripts/fuzz.sh 3600 1 archive   one target
# A finding stops its target; the input is kept in build-fuzz/findings/ and the script fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
limit=${1:-60}
parallel=${2:-1}
shift $(( $# > 2 ? 2 : $# ))
if [[ $limit == runs=* ]]; then
  budget=(-runs="${limit#runs=}" -max_total_time="${FUZZ_MAX_TIME:-0}")
else
  budget=(-max_total_time="$limit")
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTOLVEN_FUZZ=ON >/dev/null
cmake --build build-fuzz --target fuzz_all >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do t=$(basename "$f" _fuzz.cpp); targets+=("$t"); done
fi
mkdir -p build-fuzz/logs build-fuzz/findings

run_one() {
  local t=$1 work=build-fuzz/corpus/$1 seeds=fuzz/corpus/$1
  mkdir -p "$work"
  local dirs=("$work"); [ -d "$seeds" ] && dirs+=("$seeds")
  # Hard limits: a slow or swelling input is a finding as well. The time is taken here, since
  # libFuzzer counts whole seconds (a brief run would show 0 executions per second).
  local start=$EPOCHREALTIME rc=0
  build-fuzz/fuzz/${t}_fuzz "${budget[@]}" -seed=1 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/${t}-" "${dirs[@]}" >"build-fuzz/logs/$t.log" 2>&1 || rc=$?
  echo "$start $EPOCHREALTIME" >"build-fuzz/logs/$t.time"
  return $rc
}

status=0
declare -A running=()
finish_one() {
  local pid rc=0
  wait -n -p pid "${!running[@]}" || rc=$?
  [ $rc -eq 0 ] || { echo "FINDING in ${running[$pid]}: see build-fuzz/logs/${running[$pid]}.log"; status=1; }
  unset "running[$pid]"
}
for t in "${targets[@]}"; do
  [ ${#running[@]} -lt "$parallel" ] || finish_one
  run_one "$t" &
  running[$!]=$t
done
while [ ${#running[@]} -gt 0 ]; do finish_one; done

printf '%-10s %12s %8s %8s %10s\n' target executions seconds edges exec/s
for t in "${targets[@]}"; do
  log=build-fuzz/logs/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(awk '{ printf "%.2f", $2 - $1 }' "build-fuzz/logs/$t.time" 2>/dev/null)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  rate=$(awk -v runs="${runs:-0}" -v secs="${secs:-0}" 'BEGIN { if (runs > 0 && secs > 0) printf "%.0f", runs / secs }')
  printf '%-10s %12s %8s %8s %10s\n' "$t" "${runs:-?}" "${secs:-?}" "${cov:-?}" "${rate:-?}"
done
exit $status
