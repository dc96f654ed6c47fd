#!/usr/bin/env bash
# cli_symbols_test.sh BINARY LIBRARY: the zelto binary carries none of the
# table library's code: what it uses of the library (the codec behind the
# protocol's text forms among it) comes from libzeltocore, so the CLI speaks
# the protocol with the library's own code and no copy of it.
set -euo pipefail
binary=$1
library=$2
# A stripped binary would pass the checks below unseen.
if ! nm --defined-only "$binary" | grep -qE ' T main$'; then
  echo "no symbols in $binary: cannot check it"; exit 1
fi
failed=0
internals=$(nm -C --defined-only "$binary" | grep -F 'zelto::net::' || true)
if [ -n "$internals" ]; then
  echo "$binary defines the library's internals itself:"; head -20 <<<"$internals"; failed=1
fi
# Functions the library exports that the binary defines as well (weak
# definitions are inline functions and templates, which any user may hold).
exported=$(nm -D --defined-only "$library" | awk '$2 == "T" {print $3}' | sort -u)
defined=$(nm --defined-only "$binary" | awk '$2 == "T" {print $3}' | sort -u)
copies=$(comm -12 <(echo "$exported") <(echo "$defined"))
if [ -n "$copies" ]; then
  echo "$binary defines functions of $library itself:"; head -20 <<<"$copies" | c++filt; failed=1
fi
if [ $failed -ne 0 ]; then echo "0 passed, 1 failed"; exit 1; fi
echo "1 passed, 0 failed"
