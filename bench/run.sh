#!/usr/bin/env bash
# run.sh: builds what the benchmarks need and prints the table of figures,
# each beside a floor measured in the same run.
# Usage: bench/run.sh [--smoke] [drivora-bench options, e.g. --only tick,idle]
#   --smoke   every section, very briefly (seconds): checks that it all runs.
#   BUILD_DIR (default build) is configured when it has no cache yet.
# Exit 0 when every section ran; figures are printed, never asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"

scripts/install-deps.sh base
# The peers (mosquitto, redis-server): installed when allowed; without them
# their rows print "not installed".
if ! scripts/install-deps.sh bench >/dev/null 2>&1; then
  echo "bench/run.sh: could not install mosquitto and redis-server (needs root or sudo); their rows will be skipped" >&2
fi

# Configures anew each time: picks up libmosquitto when it was installed since
# the last configure, and turns the benchmarks on in a build that had them off.
cmake -S . -B "$BUILD_DIR" -DDRIVORA_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target ostrel-sim drivora drivora_probe drivora-bench >/dev/null

args=(--sim "$BUILD_DIR/bin/ostrel-sim" --plugin "$BUILD_DIR/lib/libdrivora.so"
      --probe "$BUILD_DIR/lib/libdrivora_probe.so")
# First found of each peer: Debian's place, then PATH.
peer() {
  local option=$1; shift
  for p in "$@"; do
    if [ -n "$p" ] && [ -x "$p" ]; then
      args+=("$option" "$p")
      return
    fi
  done
}
peer --mosquitto /usr/sbin/mosquitto "$(command -v mosquitto 2>/dev/null || true)"
peer --redis /usr/bin/redis-server "$(command -v redis-server 2>/dev/null || true)"
exec "$BUILD_DIR/bin/drivora-bench" "${args[@]}" "$@"
