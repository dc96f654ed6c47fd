#!/usr/bin/env bash
# run.sh: installs what is missing, builds in build-run/ (scripts/test.sh
# keeps build/ to itself), and starts the simulator with the driver-station
# and joystick plug-ins and the sample robot program; once it listens, says
# where and what to try next. Extra arguments go to ostrel-sim (try --help);
# paths in them are the caller's. Ctrl-C or SIGTERM stops it.
# Env: DRIVORA_RUN_BUILD_DIR runs from another build folder instead, as it
# stands (nothing is installed, configured or built then).
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD
# Paths given to the script or in its environment are the caller's: made
# absolute here, so they mean the same after the cd above and in the banner.
absolute() { case $1 in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$caller" "$1" ;; esac; }
build=${DRIVORA_RUN_BUILD_DIR:+$(absolute "$DRIVORA_RUN_BUILD_DIR")}
build=${build:-$root/build-run}
if [ -z "${DRIVORA_RUN_BUILD_DIR:-}" ]; then
  scripts/install-deps.sh base
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" --target ostrel-sim drivora drivora_joystick drivora_robot zelto ostrel-sim-web
fi

# The next commands need the token when the simulator has one.
token=()
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --token-file | --web)
      if ((i + 1 < ${#args[@]})); then
        args[i + 1]=$(absolute "${args[i + 1]}")
        [ "${args[i]}" = --token-file ] && token=(--token-file "${args[i + 1]}")
      fi
      ;;
    --token-file=* | --web=*)
      args[i]="${args[i]%%=*}=$(absolute "${args[i]#*=}")"
      [ "${args[i]%%=*}" = --token-file ] && token=(--token-file "${args[i]#*=}")
      ;;
  esac
done

# Passes the simulator's output on and, after the lines that say where it
# listens, adds the banner. Signals are the simulator's to act on: this
# keeps reading until its last line.
banner() {
  trap '' INT TERM
  local line page="" viewers="" tok=${token[*]:+ ${token[*]}}
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case $line in
      "ostrel-sim: listening on "*) page=${line#ostrel-sim: listening on } ;;
      "ostrel-sim: WebSocket endpoint "*)
        # Robot developers' viewers (the Foxglove WebSocket protocol) take
        # the server's root; that protocol carries no token.
        viewers="ws://${page#http://}"
        viewers=${viewers%/}
        [ -n "$tok" ] && viewers="(none: the viewers' protocol carries no token)"
        cat <<EOF

== ready ===================================================================
  page       $page   (open it in a browser)
  WebSocket  ${line#ostrel-sim: WebSocket endpoint }
  viewers    $viewers
  next       $build/bin/zelto --server $page$tok watch --initial /ostrel/driver_station/enabled
             /usr/bin/python3 $root/examples/practice_match.py --server $page$tok
  Ctrl-C stops the simulator.
============================================================================

EOF
        ;;
    esac
  done
}

# The simulator takes this process's place, so Ctrl-C and SIGTERM reach it as
# before; its output goes through the banner, which outlives it.
exec > >(banner)
exec "$build/bin/ostrel-sim" --extension "$build/lib/libdrivora.so" --extension "$build/lib/libdrivora_joystick.so" \
  --extension "$build/lib/libdrivora_robot.so" "${args[@]}"
