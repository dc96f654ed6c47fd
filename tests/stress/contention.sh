#!/usr/bin/env bash
# contention.sh: runs the stress test again and again on a few cores that are
# kept busy by spinning loops, the way a loaded CI machine starves it.
#   tests/stress/contention.sh [RUNS (20)] [CORES (0,1)] [SPINNERS (2)]
# Env: DRIVORA_BUILD_DIR (default build/), STRESS_WRITES (20000) and the
# stress test's other settings; each run is bounded by STRESS_TIMEOUT_S (300).
# Exit status: 0 when every run passed, 1 otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in -h|--help) sed -n '2,7p' "$0"; exit 0 ;; esac
runs=${1:-20}
cores=${2:-0,1}
spinners=${3:-2}
bin="${DRIVORA_BUILD_DIR:-$here/../../build}/bin/stress_test"
[ -x "$bin" ] || { echo "contention.sh: no $bin (build first)" >&2; exit 2; }
export STRESS_WRITES="${STRESS_WRITES:-20000}" STRESS_TIMEOUT_S="${STRESS_TIMEOUT_S:-300}"

pids=()
stop_spinners() { [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true; }
trap stop_spinners EXIT
for _ in $(seq "$spinners"); do
  taskset -c "$cores" sh -c 'while :; do :; done' &
  pids+=($!)
done

failed=0
for run in $(seq "$runs"); do
  log=$(mktemp)
  if taskset -c "$cores" timeout $((STRESS_TIMEOUT_S + 60)) "$bin" >"$log" 2>&1; then
    echo "contention: run $run of $runs: passed"
  else
    failed=$((failed + 1))
    echo "contention: run $run of $runs: FAILED"
    grep -E "Failure|server holds|round|watchdog" "$log" | head -20 || true
  fi
  rm -f "$log"
done
echo "contention: $failed of $runs runs failed on cores $cores with $spinners spinning loops"
[ "$failed" -eq 0 ]
