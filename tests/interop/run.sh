#!/usr/bin/env bash
# run.sh: installs the outside tools' npm clients from the lock file and runs interop tests against the build.
#   tests/interop/run.sh [TEST_FILE...]   (default: every *.test.mjs here)
# Env: DRIVORA_BUILD_DIR (default: build/ in the repository) holds bin/ and lib/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
export DRIVORA_BUILD_DIR="${DRIVORA_BUILD_DIR:-$repo/build}"

# ctest runs several of these at once: one installs, the others wait for it.
(
  flock 9
  if [ ! -d "$here/node_modules/@foxglove/ws-protocol" ] || [ ! -d "$here/node_modules/@mcap/core" ] ||
     [ ! -d "$here/node_modules/ws" ]; then
    cd "$here" && npm ci --no-audit --no-fund >&2
  fi
) 9>"$here/.install.lock"

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  files=()
  for f in "$here"/*.test.mjs; do files+=("$(basename "$f")"); done
fi
cd "$here"
exec node --test --test-concurrency=1 "${files[@]}"
