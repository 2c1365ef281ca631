#!/usr/bin/env bash
# The installed package, as a user gets it from `cmake --install`: the files with their SONAME
# links, the example host built with find_package(Corvane), a C host built with pkg-config, and
# the installed programs, all run against a virtual board.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR CXX CC DLOPEN_WRAPPER
set -euo pipefail

build="$1" source="$2" cxx="$3" cc="$4" wrapper="$5"
export CORVANE_SYSTEM_PORTS=off
tmp="$(mktemp -d "${TMPDIR:-/tmp}/corvane-install.XXXXXX")"
prefix="$tmp/prefix"
export CORVANE_VIRTUAL_PORTS="$tmp/ports"
board_pid=""
cleanup() {
    if [[ -n "$board_pid" ]]; then
        kill "$board_pid" 2>/dev/null || true
        wait "$board_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
# shellcheck source-path=SCRIPTDIR source=../support/script_checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_checks.sh"

echo "== cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"

libdir="$(cd "$prefix" && find . -name 'libcorvane-platform.so' -printf '%h\n' | head -n1)"
[[ -n "$libdir" ]] || fail "libcorvane-platform.so not installed"
libdir="$prefix/${libdir#./}"
# The development link, the SONAME link, and the real file, with the SONAME inside it.
soname="$(readelf -d "$libdir/libcorvane-platform.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
[[ "$soname" == libcorvane-platform.so.0 ]] || fail "SONAME is '$soname'"
[[ -L "$libdir/libcorvane-platform.so" && -L "$libdir/$soname" ]] || fail "missing SONAME links"
[[ -f "$(readlink -f "$libdir/$soname")" ]] || fail "the SONAME link leads nowhere"
# The installed libraries export their interface and nothing else, and hold no test code, in
# their whole symbol tables too (cmake --install does not strip them).
python3 "$source/tools/check_exports.py" "$source" "$libdir/libcorvane-platform.so" \
    "$libdir/libcorvane.so" >"$tmp/exports.log" 2>&1 || {
    cat "$tmp/exports.log" >&2
    fail "the installed libraries export more or less than their interface, or hold test code"
}
for f in corvane.h base.h errors.h foundation.h main_view.h port_survey.h strings.h usb.h corvane.hpp; do
    [[ -f "$prefix/include/corvane/$f" ]] || fail "include/corvane/$f not installed"
done
for f in corvane corvane-board; do
    [[ -x "$prefix/bin/$f" ]] || fail "bin/$f not installed"
done
[[ -f "$libdir/cmake/Corvane/CorvaneConfig.cmake" ]] || fail "no CMake package"
[[ -f "$libdir/cmake/Corvane/CorvaneConfigVersion.cmake" ]] || fail "no package version file"
# The license: its text beside the package's version file and in the documentation folder.
for f in "$libdir/cmake/Corvane/LICENSE" "$prefix/share/doc/Corvane/LICENSE"; do
    cmp -s "$source/LICENSE" "$f" || fail "$f is not the LICENSE"
done
expect_in 'set(Corvane_LICENSE "MIT")' "$libdir/cmake/Corvane/CorvaneConfig.cmake"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
component="$(pkg-config --variable=component_library corvane)"
[[ -f "$component" ]] || fail "pkg-config's component_library '$component' is not a file"
[[ "$(readlink -f "$component")" == "$(readlink -f "$libdir")"/* ]] ||
    fail "the component library is not in the installed tree: $component"
[[ "$(pkg-config --modversion corvane-platform)" == "$(pkg-config --modversion corvane)" ]] ||
    fail "the two pkg-config files disagree on the version"
for pc in corvane corvane-platform; do
    [[ "$(pkg-config --variable=license "$pc")" == MIT ]] || fail "$pc.pc names no MIT license"
    grep -qx 'License: MIT' "$libdir/pkgconfig/$pc.pc" || fail "$pc.pc has no License field"
done

echo "== a virtual board"
start_board "$prefix/bin/corvane-board" "$tmp/board.out" --name example --period 0

echo "== the example hosts, built with find_package(Corvane)"
# The C example and the GLib one are built with the C++ one, warnings as errors.
cmake -S "$source/examples" -B "$tmp/example" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$tmp/example-configure.log" ||
    fail "configuring the example failed: $(cat "$tmp/example-configure.log")"
cmake --build "$tmp/example" >"$tmp/example-build.log" 2>&1 ||
    fail "building the example failed: $(cat "$tmp/example-build.log")"
"$tmp/example/example_host" >"$tmp/example.out" 2>&1 || fail "example_host failed: $(cat "$tmp/example.out")"
cat "$tmp/example.out"
expect_in "example: 1 serial port(s)" "$tmp/example.out"
expect_in ": Connected" "$tmp/example.out"
expect_in 'example: sent "ping": 4 bytes written' "$tmp/example.out"
expect_in 'example: received "pong"' "$tmp/example.out"
expect_in "example: Device has been disconnencted" "$tmp/example.out"

echo "== the C example host"
"$tmp/example/example_host_c" >"$tmp/example_c.out" 2>&1 ||
    fail "example_host_c failed: $(cat "$tmp/example_c.out")"
cat "$tmp/example_c.out"
expect_in "example: 1 serial port(s)" "$tmp/example_c.out"
expect_in "example: connect: Connected" "$tmp/example_c.out"
expect_in "example: write: 4 bytes written" "$tmp/example_c.out"
expect_in 'example: received "pong"' "$tmp/example_c.out"
expect_in "example: disconnect: Device has been disconnencted" "$tmp/example_c.out"

echo "== the GLib example host: the main view's descriptor in GLib's main loop"
[[ -x "$tmp/example/example_glib_host" ]] ||
    fail "example_glib_host was not built (glib-2.0 not found): $(cat "$tmp/example-configure.log")"
"$tmp/example/example_glib_host" 'id?' >"$tmp/example_glib.out" 2>&1 ||
    fail "example_glib_host failed: $(cat "$tmp/example_glib.out")"
cat "$tmp/example_glib.out"
expect_in "glib example: 1 serial port(s)" "$tmp/example_glib.out"
expect_in "glib example: connect: Connected" "$tmp/example_glib.out"
expect_in 'glib example: received "corvane-board example 0.1"' "$tmp/example_glib.out"
expect_in "glib example: disconnect: Device has been disconnencted" "$tmp/example_glib.out"

echo "== the Qt example host: the main view's descriptor as a QSocketNotifier"
# Built where Qt 5's Core is installed (qtbase5-dev, which ./run packages installs).
if [[ -x "$tmp/example/example_qt_host" ]]; then
    check_qt_example "$tmp/example/example_qt_host" example "$tmp/example_qt.out"
else
    echo "  skipped: Qt 5 is not installed (qtbase5-dev)"
fi

echo "== a C host, built with pkg-config"
# shellcheck disable=SC2046 # pkg-config's flags are meant to be split
"$cc" -std=c11 -Wall -Wextra -Werror -o "$tmp/c_host" "$source/tests/apps/pkgconfig_host.c" \
    -DCOMPONENT_LIBRARY="\"$component\"" $(pkg-config --cflags --libs corvane) \
    -Wl,-rpath,"$libdir"
"$tmp/c_host" >"$tmp/c_host.out" 2>&1 || fail "the C host failed: $(cat "$tmp/c_host.out")"
expect_in "c host: 1 port(s)" "$tmp/c_host.out"

echo "== the installed corvane, which finds the installed component through its run path"
env -u CORVANE_LIBRARY LD_LIBRARY_PATH= "$prefix/bin/corvane" send --wait 30000 --count 1 example 'id?' \
    >"$tmp/corvane.out" 2>&1 || fail "installed corvane failed: $(cat "$tmp/corvane.out")"
expect_in "corvane-board example 0.1" "$tmp/corvane.out"
# A preloaded dlopen wrapper (as sanitizer runtimes are) hides the program's run path from the
# loader; corvane still finds the installed component, by its absolute path.
env -u CORVANE_LIBRARY LD_LIBRARY_PATH= LD_PRELOAD="$wrapper" CORVANE_DLOPEN_LOG="$tmp/dlopen.log" \
    "$prefix/bin/corvane" list >"$tmp/corvane-wrapped.out" 2>&1 ||
    fail "installed corvane under a dlopen wrapper failed: $(cat "$tmp/corvane-wrapped.out")"
expect_in "Port: " "$tmp/corvane-wrapped.out"
loaded="$(head -n1 "$tmp/dlopen.log")"
[[ "$loaded" == /* && "$(readlink -f "$loaded")" == "$(readlink -f "$libdir")"/* ]] ||
    fail "corvane loaded '$loaded', not the installed component by its path"
# shellcheck disable=SC2016 # the run path holds a literal $ORIGIN
readelf -d "$prefix/bin/corvane" | grep -q 'RUNPATH.*\$ORIGIN/\.\./' ||
    fail "bin/corvane has no relative run path"

echo "PASS"
