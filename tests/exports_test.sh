#!/usr/bin/env bash
# exports_test.sh: the plug-in exports its entry point and nothing else.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}')
if [ "$symbols" != "HALSIM_InitExtension" ]; then
  echo "unexpected exports of $lib:"; echo "$symbols"; exit 1
fi
echo "1 passed, 0 failed"
