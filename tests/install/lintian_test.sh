#!/usr/bin/env bash
# lintian_test.sh BUILD_DIR: builds the .deb with CPack and runs Debian's
# checker on it. Fails on any error or warning lintian reports, and on an
# override in cmake/debian/lintian-overrides that no longer matches a tag,
# so each one left there still has its reason.
build=$1
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps.sh installs it)"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$tmp/cpack.log")"
debs=("$tmp"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got ${debs[*]}"

# No user or site configuration, every tag of every level shown.
rc=0
lintian --no-cfg --ignore-lintian-env --display-level '>=info' --tag-display-limit 0 \
  "${debs[0]}" >"$tmp/lintian.out" 2>&1 || rc=$?
report=$(grep -vx 'running with root privileges is not recommended!' "$tmp/lintian.out" || true)
! grep -E '^[EW]: ' <<<"$report" || fail "lintian reports errors or warnings (above)"
! grep -E 'unused-override|mismatched-override|malformed-override' <<<"$report" ||
  fail "an override in cmake/debian/lintian-overrides no longer matches (above)"
[ $rc -eq 0 ] || fail "lintian exited $rc: $report"
echo "lintian: no error or warning on $(basename "${debs[0]}")"
[ -z "$report" ] || echo "$report"
