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
# The broker comparison: install mosquitto when allowed; without it that
# section prints "not installed".
if ! scripts/install-deps.sh bench >/dev/null 2>&1; then
  echo "bench/run.sh: could not install mosquitto (needs root or sudo); the broker section will be skipped" >&2
fi

# Configures anew each time: picks up libmosquitto when it was installed since
# the last configure, and turns the benchmarks on in a build that had them off.
cmake -S . -B "$BUILD_DIR" -DDRIVORA_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target ostrel-sim drivora drivora_probe drivora-bench >/dev/null

args=(--sim "$BUILD_DIR/bin/ostrel-sim" --plugin "$BUILD_DIR/lib/libdrivora.so"
      --probe "$BUILD_DIR/lib/libdrivora_probe.so")
for broker in /usr/sbin/mosquitto "$(command -v mosquitto 2>/dev/null || true)"; do
  if [ -n "$broker" ] && [ -x "$broker" ]; then
    args+=(--mosquitto "$broker")
    break
  fi
done
exec "$BUILD_DIR/bin/drivora-bench" "${args[@]}" "$@"
