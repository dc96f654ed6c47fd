#!/bin/sh
# loopback-only.sh: runs a command in a network namespace of its own whose one
# interface is loopback, brought up: servers and clients inside still meet on
# 127.0.0.1, and nothing started inside can reach another machine.
# Usage: tests/web/loopback-only.sh COMMAND [ARG...]   (needs root)
#        tests/web/loopback-only.sh --check   makes the namespace, runs nothing
# Exits 125, saying why on stderr, when the namespace cannot be made; else
# with the command's status.
set -eu
case "${1:-}" in
  "") echo "usage: $0 COMMAND [ARG...] | --check" >&2; exit 2 ;;
  --check) shift; set -- true ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "loopback-only.sh: a network namespace needs root" >&2
  exit 125
fi
for tool in unshare ip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "loopback-only.sh: $tool is not installed (scripts/install-deps.sh browser)" >&2
    exit 125
  fi
done
# Probed on its own: unshare's failure (status 1) could not be told from the
# command's.
if ! err=$(unshare --net true 2>&1); then
  echo "loopback-only.sh: cannot make a network namespace: $err" >&2
  exit 125
fi
exec unshare --net sh -c 'ip link set lo up || { echo "loopback-only.sh: cannot bring up loopback" >&2; exit 125; }
exec "$@"' loopback-only "$@"
