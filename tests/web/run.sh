#!/usr/bin/env bash
# run.sh: installs what the browser tests need and runs them against the built host.
#   tests/web/run.sh [--update-screenshot] [TEST_FILE...]
# Env: DRIVORA_BUILD_DIR (default: build/ in the repository) holds bin/ostrel-sim,
#      bin/zelto and lib/libdrivora.so; DRIVORA_BIN_DIR / DRIVORA_LIB_DIR override
#      the two halves, DRIVORA_WEB_DIR the web root (default: the one the build
#      assembled, share/ostrel-sim/web); DRIVORA_PLOT_SOAK_S the plot soak's length
#      (default 60 s). Screenshots go to $DRIVORA_BUILD_DIR/screenshots;
#      --update-screenshot also copies them to docs/screenshot.png (desktop)
#      and docs/screenshot-phone.png.
# As root the tests run inside tests/web/loopback-only.sh (a network namespace
# with loopback only); where that cannot be, run.sh says why and runs without.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

files=()
for arg in "$@"; do
  case "$arg" in
    --update-screenshot) export DRIVORA_UPDATE_DOCS_SCREENSHOT=1 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    -*) echo "run.sh: unknown option '$arg'" >&2; exit 2 ;;
    *) files+=("$arg") ;;
  esac
done

as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)

missing=()
command -v chromium >/dev/null 2>&1 || missing+=(chromium)
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
dpkg-query -W -f='${Status}' python3-websockets 2>/dev/null | grep -q "install ok installed" || missing+=(python3-websockets)
if [ ${#missing[@]} -gt 0 ]; then
  echo "run.sh: installing ${missing[*]}"
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -d "$here/node_modules/playwright-core" ] || [ ! -d "$here/node_modules/axe-core" ]; then
  (cd "$here" && { npm ci --no-audit --no-fund || npm install --no-audit --no-fund; })
fi

export DRIVORA_BUILD_DIR="${DRIVORA_BUILD_DIR:-$repo/build}"
[ ${#files[@]} -eq 0 ] && files=(match.test.mjs page.test.mjs console.test.mjs practice_match.test.mjs gamepads.test.mjs joystick.test.mjs
                                  table_check.test.mjs views_model.test.mjs views.test.mjs plot_soak.test.mjs)

cmd=(node --test --test-concurrency=1 "${files[@]}")
cd "$here"
# The browser runs in a network namespace with loopback only, so nothing it
# starts can reach beyond this machine. Without one (not root, or no
# namespaces here) it runs as it is, kept to 127.0.0.1 by its resolver rules
# alone, and says so.
if why=$("$here/loopback-only.sh" --check 2>&1); then
  echo "run.sh: in a loopback-only network namespace"
  exec "$here/loopback-only.sh" "${cmd[@]}"
fi
echo "run.sh: WITHOUT a loopback-only network namespace (${why#loopback-only.sh: });" \
     "only the browser's host-resolver rules keep it on 127.0.0.1" >&2
exec "${cmd[@]}"
