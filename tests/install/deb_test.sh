#!/usr/bin/env bash
# deb_test.sh BUILD_DIR VERSION: builds the .deb with CPack, checks its
# control fields and dependencies, unpacks it into a scratch root (never
# installing it) and runs the host and a short session from there.
build=$1 version=$2
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"

installed_before=$(dpkg-query -W -f='${Status}' drivora 2>/dev/null || true)
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$tmp/cpack.log")"
debs=("$tmp"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got ${debs[*]}"
deb=${debs[0]}

dpkg-deb -I "$deb" >/dev/null || fail "dpkg-deb -I cannot read it"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = drivora ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Description)" ] || fail "no Description"
# The maintainer is the build's setting.
maintainer=$(sed -n 's/^DRIVORA_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
[ -n "$maintainer" ] && [ "$(field Maintainer)" = "$maintainer" ] ||
  fail "Maintainer: '$(field Maintainer)', the build says '$maintainer'"
depends=$(field Depends)
names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for dep in libc6 libstdc++6 libgcc-s1; do
  grep -qxF "$dep" <<<"$names" || fail "Depends lacks $dep: $depends"
done
# The package's own libraries are inside it, never a dependency.
! grep -Eq "zeltocore|ostrel" <<<"$depends" || fail "Depends names its own libraries: $depends"

dpkg-deb -x "$deb" "$tmp/root"
for f in usr/bin/ostrel-sim usr/bin/zelto usr/lib/ostrel-sim/plugins/libdrivora.so usr/lib/ostrel-sim/plugins/libdrivora_robot.so usr/share/man/man1/zelto.1.gz \
         usr/share/man/man1/ostrel-sim.1.gz usr/share/doc/drivora/copyright usr/share/doc/drivora/changelog.gz \
         usr/share/bash-completion/completions/zelto usr/lib/cmake/zelto/zeltoConfig.cmake; do
  [ -e "$tmp/root/$f" ] || fail "the package lacks /$f"
done
run_session "$tmp/root/usr" "$version"

[ "$(dpkg-query -W -f='${Status}' drivora 2>/dev/null || true)" = "$installed_before" ] ||
  fail "the package's installed state changed"
echo "package $(basename "$deb"): fields, dependencies, unpacked session: ok"
