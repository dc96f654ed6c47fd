# common.sh: sourced by the install tests. Gives them a scratch folder $tmp,
# removed on exit with any host still running, and run_session PREFIX
# VERSION, which starts PREFIX/bin/ostrel-sim with the plug-ins named alone,
# drives it with PREFIX/bin/zelto through the page URL the host printed,
# fetches the page and stops the host.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d)
sim=
trap '[ -n "$sim" ] && kill "$sim" 2>/dev/null; rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits up to 10 s for FILE to hold a line matching PATTERN.
wait_for_line() {  # file pattern
  local deadline=$((SECONDS + 10))
  until grep -q "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.02
  done
}

run_session() {  # prefix version
  local prefix=$1 version=$2 url page
  [ "$("$prefix/bin/ostrel-sim" --version)" = "ostrel-sim $version" ] || fail "ostrel-sim --version"
  [ "$("$prefix/bin/zelto" --version)" = "zelto $version" ] || fail "zelto --version"
  "$prefix/bin/ostrel-sim" --extension drivora --extension drivora_joystick --extension drivora_robot \
    --listen 127.0.0.1:0 --quiet >"$tmp/sim.out" 2>"$tmp/sim.err" &
  sim=$!
  wait_for_line "$tmp/sim.out" "WebSocket endpoint" || fail "the host did not start: $(cat "$tmp/sim.err")"
  url=$(sed -n 's/^ostrel-sim: listening on \(http:[^ ]*\)$/\1/p' "$tmp/sim.out")
  [ -n "$url" ] || fail "no page URL in: $(cat "$tmp/sim.out")"
  "$prefix/bin/zelto" --server "$url" set '/sim/DS_CONTROL/mode/enabled?' true || fail "zelto set"
  [ "$("$prefix/bin/zelto" --server "$url" get --raw '/sim/DS_CONTROL/mode/enabled?')" = true ] || fail "zelto get"
  "$prefix/bin/zelto" --server "$url" get /sim/joystick/0/axes >/dev/null || fail "the joystick plug-in's table"
  "$prefix/bin/zelto" --server "$url" get /robot/pose/x >/dev/null || fail "the sample robot's table"
  page=$(/usr/bin/python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' "$url")
  grep -qi "<html" <<<"$page" || fail "the page is not served from the installed share/"
  kill -TERM "$sim"
  wait "$sim" || fail "the host exited $?"
  sim=
}
