#!/usr/bin/env bash
# install_test.sh BUILD_DIR VERSION: cmake --install into a scratch prefix,
# checks the layout, builds an outside project against it with find_package
# and with pkg-config, runs both, and runs a short session with the
# installed host and CLI.
build=$1 version=$2
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
soversion=${version%.*}
for f in bin/ostrel-sim bin/zelto \
         "lib/libzeltocore.so.$soversion" "lib/libostrelHal.so.$soversion" lib/libzeltocore.so lib/libostrelHal.so \
         lib/ostrel-sim/plugins/libdrivora.so lib/ostrel-sim/plugins/libdrivora_joystick.so \
         lib/ostrel-sim/plugins/libdrivora_robot.so include/zelto/zelto.h include/zelto/client.h \
         include/ostrelHal/DriverStation.h share/ostrel-sim/web/index.html \
         share/ostrel-sim/web/vendor/uplot/uPlot.esm.js \
         share/man/man1/ostrel-sim.1.gz share/man/man1/zelto.1.gz share/bash-completion/completions/zelto \
         share/doc/drivora/copyright share/doc/drivora/changelog.gz \
         lib/cmake/zelto/zeltoConfig.cmake lib/cmake/ostrel/ostrelConfig.cmake \
         lib/pkgconfig/zeltocore.pc lib/pkgconfig/ostrelHal.pc; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
for lib in zeltocore ostrelHal; do
  soname=$(objdump -p "$prefix/lib/lib$lib.so" | sed -n 's/^ *SONAME *//p')
  [ "$soname" = "lib$lib.so.$soversion" ] || fail "lib$lib.so has the SONAME '$soname'"
done

# find_package
cmake -S "$here/consumer" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tmp/cmake-build" >/dev/null
[ "$("$tmp/cmake-build/consumer")" = "consumer: 42 1" ] || fail "the find_package build does not run"

# pkg-config
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion zeltocore)" = "$version" ] || fail "zeltocore.pc version"
# shellcheck disable=SC2046
c++ -std=c++20 "$here/consumer/consumer.cpp" $(pkg-config --cflags --libs zeltocore ostrelHal) \
    -Wl,-rpath,"$prefix/lib" -o "$tmp/pc-consumer"
[ "$("$tmp/pc-consumer")" = "consumer: 42 1" ] || fail "the pkg-config build does not run"

run_session "$prefix" "$version"
echo "install layout, find_package, pkg-config and session: ok"
