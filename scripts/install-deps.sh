#!/usr/bin/env bash
# install-deps.sh: installs the Debian packages the build and the tests need.
# Usage: scripts/install-deps.sh [base|browser|format|thread-safety|fuzz|bench]...
#        (default: base)
# scripts/test.sh --full (CI) installs all of them.
set -euo pipefail

want=("$@")
[ ${#want[@]} -eq 0 ] && want=(base)

packages=()
for group in "${want[@]}"; do
  case "$group" in
    base) packages+=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
                     libboost1.81-dev nlohmann-json3-dev libcli11-dev python3 python3-websockets
                     dpkg-dev file lintian man-db libedit-dev)
          # npm ci installs the page's charting library at build time (vendor/).
          command -v npm >/dev/null 2>&1 || packages+=(npm) ;;
    browser) packages+=(chromium)
             # Node.js may come from elsewhere than Debian (with npm inside it).
             command -v node >/dev/null 2>&1 || packages+=(nodejs)
             command -v npm >/dev/null 2>&1 || packages+=(npm)
             # tests/web/loopback-only.sh: unshare and ip.
             packages+=(util-linux iproute2) ;;
    format) packages+=(clang-format-14) ;;
    thread-safety) packages+=(clang-14) ;;  # the thread-safety preset's compiler
    fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    bench) packages+=(mosquitto mosquitto-clients libmosquitto-dev redis-server) ;;
    *) echo "install-deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
