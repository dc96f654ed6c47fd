#!/usr/bin/env bash
# run.sh: installs what is missing, builds, and starts the simulator with the
# driver-station plug-in. Extra arguments go to ostrel-sim (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target ostrel-sim drivora zelto ostrel-sim-web
exec build/bin/ostrel-sim --extension build/lib/libdrivora.so "$@"
