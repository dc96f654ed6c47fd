#!/usr/bin/env bash
# test.sh: installs what is missing, builds in build/ and runs every test.
#   scripts/test.sh          the whole suite in the normal build (a few minutes)
#   scripts/test.sh --full   also under AddressSanitizer+UBSan and ThreadSanitizer,
#                            plus the fuzzers, the stress test and a benchmark smoke run
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
full=0
for arg in "$@"; do
  case "$arg" in
    --full) full=1 ;;
    -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
    *) echo "test.sh: unknown argument '$arg'" >&2; exit 2 ;;
  esac
done
jobs=$(nproc)

groups=(base browser)
[ $full -eq 1 ] && groups+=(fuzz bench)
scripts/install-deps.sh "${groups[@]}"

build_and_test() {  # dir, ctest args, cmake args...
  local dir=$1 ctest_args=$2; shift 2
  echo "== $dir: configure and build"
  cmake -S . -B "$dir" -DDRIVORA_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== $dir: tests"
  # shellcheck disable=SC2086
  (cd "$dir" && ctest -j"$jobs" --output-on-failure $ctest_args)
}

if [ $full -eq 1 ]; then
  build_and_test build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
else
  build_and_test build "-LE stress" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
echo "== browser tests"
DRIVORA_BUILD_DIR="$root/build" tests/web/run.sh

if [ $full -eq 1 ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp"
  # The stress test runs at a tenth of its size under the sanitizers.
  export STRESS_WRITES=2000
  build_and_test build-asan "-LE nosan" -DCMAKE_BUILD_TYPE=Debug -DDRIVORA_SANITIZE=address -DDRIVORA_BUILD_BENCH=OFF
  build_and_test build-tsan "-LE nosan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRIVORA_SANITIZE=thread -DDRIVORA_BUILD_BENCH=OFF
  if [ -x tests/fuzz/run.sh ]; then tests/fuzz/run.sh; fi
  if [ -x bench/run.sh ]; then bench/run.sh --smoke; fi
fi
echo "== all tests passed"
