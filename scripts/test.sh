#!/usr/bin/env bash
# test.sh: installs what is missing, builds with the CMake presets and runs the tests.
#   scripts/test.sh          the default build (build/), its tests but those labelled
#                            stress, and the browser tests (a few minutes)
#   scripts/test.sh --full   what CI runs (.ci/run): first the format check, then
#                            the lock analysis, then every test of build/, the
#                            browser tests and a benchmark smoke run on that same
#                            build, the suite under AddressSanitizer+UBSan
#                            (build-asan/) and ThreadSanitizer (build-tsan/), and
#                            the fuzzers (build-fuzz/)
# How each build is configured, and the sanitizers' options for its tests, are in
# CMakePresets.json (configure, build and test presets default, asan, tsan; the
# test preset quick is the first form's). By hand: `cmake --preset tsan &&
# cmake --build --preset tsan && ctest --preset tsan`.
# Format: `scripts/format.sh --check` is the check, `scripts/format.sh` rewrites
# the sources that differ from .clang-format.
# Lock analysis: the thread-safety preset builds the libraries, the plug-ins,
# the host and the CLI (no tests, no benchmarks) with clang-14, -Wthread-safety
# and -Werror into build-thread-safety/, so a guarded field touched without its
# mutex, or a REQUIRES/EXCLUDES broken, fails the run (configuring first proves
# the analysis sees the annotations). Alone:
# `cmake --preset thread-safety && cmake --build --preset thread-safety`.
# Test labels (set in tests/*.cmake and tests/CMakeLists.txt):
#   stress   long runs (the stress and bloat tests): --full only
#   nosan    cannot run under a sanitizer: the bloat test sets RLIMIT_AS, an
#            address-space limit the sanitizers' shadow memory cannot live in
#            (the install tests carry it too, and sanitizer builds do not
#            register them at all); left out by the asan and tsan test presets
#   install  installs into a scratch prefix, and builds and unpacks the .deb
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
full=0
for arg in "$@"; do
  case "$arg" in
    --full) full=1 ;;
    -h|--help) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown argument '$arg'" >&2; exit 2 ;;
  esac
done
jobs=$(nproc)

groups=(base browser)
[ $full -eq 1 ] && groups+=(format thread-safety fuzz bench)
scripts/install-deps.sh "${groups[@]}"

# ======================= FORMAT CHECK (--full only) =========================
# Fails when a C or C++ source differs from .clang-format; first, so that CI
# says so at once. scripts/format.sh (no option) fixes the tree.
if [ $full -eq 1 ]; then
  echo "== format: scripts/format.sh --check"
  scripts/format.sh --check
fi
# ============================================================================

# The lock analysis: a build that fails on a warning of -Wthread-safety. Cheap,
# as it builds no tests or benchmarks (CMakePresets.json).
if [ $full -eq 1 ]; then
  echo "== thread-safety: clang-14 -Wthread-safety build"
  cmake --preset thread-safety >/dev/null
  cmake --build --preset thread-safety -j"$jobs"
fi

build_and_test() {  # preset, test preset
  local preset=$1 tests=$2
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "== $preset: tests (test preset $tests)"
  ctest --preset "$tests" -j"$jobs"
}

if [ $full -eq 1 ]; then
  build_and_test default default
else
  build_and_test default quick
fi
echo "== browser tests"
DRIVORA_BUILD_DIR="$root/build" tests/web/run.sh

if [ $full -eq 1 ]; then
  # The benchmarks are built in build/ already (the default preset has them on).
  echo "== benchmark smoke run on build/"
  bench/run.sh --smoke --build-dir "$root/build"
  build_and_test asan asan
  build_and_test tsan tsan
  echo "== fuzzers"
  tests/fuzz/run.sh
fi
echo "== all tests passed"
