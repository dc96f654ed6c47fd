#!/usr/bin/env bash
# run.sh: builds what the benchmarks need and prints the table of figures,
# each beside a floor measured in the same run.
# Usage: bench/run.sh [--smoke] [--build-dir DIR] [drivora-bench options, e.g. --only tick,idle]
#   --smoke          every section, very briefly (seconds): checks that it all runs.
#   --build-dir DIR  uses DIR, a build folder already configured with the
#                    benchmarks on (DRIVORA_BUILD_BENCH, ON by default), as it
#                    stands: it is not configured again and the base packages
#                    are not installed; only the benchmarks' targets are built
#                    in it (nothing to do after a full build of it).
#   -h, --help       this text, then drivora-bench's own options.
# Env: DRIVORA_BENCH_BUILD_DIR=DIR is the same as --build-dir DIR (the option wins).
#      BUILD_DIR (default build): without either of them, the folder this
#      script configures, on every run, with the benchmarks on.
# Exit 0 when every section ran; figures are printed, never asserted.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."

existing=${DRIVORA_BENCH_BUILD_DIR:-}
pass=()
help=0
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) [ $# -ge 2 ] || { echo "bench/run.sh: --build-dir needs a folder" >&2; exit 2; }
                 existing=$2; shift 2 ;;
    --build-dir=*) existing=${1#--build-dir=}; shift ;;
    -h|--help) help=1; shift ;;
    *) pass+=("$1"); shift ;;
  esac
done
if [ -n "$existing" ]; then
  # Relative to where the caller stands, not to the repository.
  case $existing in /*) BUILD_DIR=$existing ;; *) BUILD_DIR=$caller/$existing ;; esac
else
  BUILD_DIR="${BUILD_DIR:-build}"
fi
targets=(ostrel-sim drivora drivora_joystick drivora_robot drivora_probe drivora-bench drivora-joystick-bench)
if [ $help -eq 1 ]; then
  sed -n '2,15p' bench/run.sh | sed 's/^# \{0,1\}//'
  if [ -x "$BUILD_DIR/bin/drivora-bench" ]; then
    echo
    "$BUILD_DIR/bin/drivora-bench" --help
  fi
  exit 0
fi

if [ -n "$existing" ]; then
  cache="$BUILD_DIR/CMakeCache.txt"
  if [ ! -f "$cache" ]; then
    echo "bench/run.sh: $BUILD_DIR is not a configured build (no CMakeCache.txt)" >&2
    exit 2
  fi
  if ! grep -Eq '^DRIVORA_BUILD_BENCH:BOOL=(ON|1|TRUE|YES)$' "$cache"; then
    echo "bench/run.sh: $BUILD_DIR was configured with the benchmarks off; configure it with -DDRIVORA_BUILD_BENCH=ON" >&2
    exit 2
  fi
  # Figures from a debug or sanitized server say little; they still run.
  if grep -Eq '^DRIVORA_SANITIZE:STRING=.+$' "$cache" || grep -Eq '^CMAKE_BUILD_TYPE:STRING=Debug$' "$cache"; then
    echo "bench/run.sh: $BUILD_DIR is a debug or sanitizer build; its figures are not comparable" >&2
  fi
else
  scripts/install-deps.sh base
fi
# The peers (mosquitto, redis-server) are run, not linked (but for
# libmosquitto, which only a configure picks up): installed when allowed;
# without them their rows print "not installed".
if ! scripts/install-deps.sh bench >/dev/null 2>&1; then
  echo "bench/run.sh: could not install mosquitto and redis-server (needs root or sudo); their rows will be skipped" >&2
fi

if [ -z "$existing" ]; then
  # Configured on every run: picks up libmosquitto when it was installed since
  # the last configure, and turns the benchmarks on in a build that had them off.
  cmake -S . -B "$BUILD_DIR" -DDRIVORA_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${targets[@]}" >/dev/null

args=(--sim "$BUILD_DIR/bin/ostrel-sim" --plugin "$BUILD_DIR/lib/libdrivora.so"
      --probe "$BUILD_DIR/lib/libdrivora_probe.so" --joystick-bench "$BUILD_DIR/bin/drivora-joystick-bench")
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
exec "$BUILD_DIR/bin/drivora-bench" "${args[@]}" "${pass[@]}"
