#!/usr/bin/env bash
# Debian's packages of the tree as a user of Debian gets them: dpkg-buildpackage in a scratch copy
# of the tree, lintian, then `apt-get install ./*.deb` into this machine, the installed programs,
# a C host built with pkg-config, the Qt example and `import corvane` with Debian's python3, all
# against a virtual board, then a purge, after which nothing of the packages is left.
#
# The packages are installed machine-wide, where other builds and tests of this machine could see
# them: they stay installed only while the checks run (everything is built before), and they are
# purged however this ends. Packages of these names that are installed already are left alone:
# the test refuses to go on.
# Usage: package_test.sh SOURCE_DIR WORK_DIR JOBS
set -euo pipefail

source="$1" work="$2" jobs="$3"
export CORVANE_SYSTEM_PORTS=off
names=(libcorvane0 libcorvane-dev corvane python3-corvane)
sudo=()
if ((EUID != 0)); then
    sudo=(sudo)
fi

# shellcheck source-path=SCRIPTDIR source=../support/script_checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_checks.sh"
installed_names() {
    local p
    for p in "${names[@]}"; do
        # Installed, or purged but for its configuration files ("rc").
        if dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^[a-z][ic]'; then
            echo "$p"
        fi
    done
}

rm -rf "$work"
mkdir -p "$work/src"
tmp="$work/run"
mkdir -p "$tmp/ports"
chmod 700 "$tmp/ports"

echo "== a scratch copy of the tree in $work/src"
# The tracked files and the new ones not ignored: what a clean clone with this change holds.
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do
            # A tracked file deleted in the work tree is not copied.
            [[ -e "$f" || -L "$f" ]] && printf '%s\0' "$f"
        done | tar --null -T - -cf -) | tar -xf - -C "$work/src"
else
    tar -C "$source" --exclude='./build*' -cf - . | tar -xf - -C "$work/src"
fi

echo "== dpkg-buildpackage -us -uc -b (log: $work/build.log)"
# Only the product: no tests (nocheck), no debug symbol packages. The line tables alone (-g1)
# for what is stripped anyway keep the build cheap.
started=$SECONDS
if ! (cd "$work/src" && DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$jobs" \
    DEB_CFLAGS_APPEND=-g1 DEB_CXXFLAGS_APPEND=-g1 dpkg-buildpackage -us -uc -b) \
    >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    fail "dpkg-buildpackage failed; the whole log is $work/build.log"
fi
echo "  built in $((SECONDS - started)) s"
debs=()
for p in "${names[@]}"; do
    deb="$(find "$work" -maxdepth 1 -name "${p}_*.deb" | head -n1)"
    [[ -n "$deb" ]] || fail "no package $p was built: $(ls "$work")"
    debs+=("$deb")
done
changes="$(find "$work" -maxdepth 1 -name 'corvane_*.changes' | head -n1)"

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$changes" >"$work/lintian.log" 2>&1 || {
    cat "$work/lintian.log" >&2
    fail "lintian reports errors"
}
if [[ -s "$work/lintian.log" ]]; then
    sed 's/^/  /' "$work/lintian.log"
fi

echo "== what the packages hold"
for deb in "${debs[@]}"; do
    dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/$(basename "$deb").files"
done
expect_in /usr/lib/x86_64-linux-gnu/libcorvane.so.0 "$tmp/$(basename "${debs[0]}").files"
expect_in /usr/bin/corvane-board "$tmp/$(basename "${debs[2]}").files"
expect_in /usr/share/bash-completion/completions/corvane "$tmp/$(basename "${debs[2]}").files"
expect_in /usr/share/bash-completion/completions/corvane-board "$tmp/$(basename "${debs[2]}").files"
# Both manual pages, compressed as Debian installs them.
for page in corvane corvane-board; do
    expect_in "/usr/share/man/man1/$page.1.gz" "$tmp/$(basename "${debs[2]}").files"
done
expect_in /usr/lib/python3/dist-packages/corvane/_abi.py "$tmp/$(basename "${debs[3]}").files"
# The packaged libraries export their interface and nothing else, and hold no test code.
dpkg-deb -x "${debs[0]}" "$tmp/libcorvane0"
python3 "$source/tools/check_exports.py" "$source" \
    "$tmp/libcorvane0/usr/lib/x86_64-linux-gnu/libcorvane-platform.so.0" \
    "$tmp/libcorvane0/usr/lib/x86_64-linux-gnu/libcorvane.so.0" >"$tmp/exports.log" 2>&1 || {
    cat "$tmp/exports.log" >&2
    fail "the packaged libraries export more or less than their interface, or hold test code"
}

# One run at a time on the machine installs the packages: another run of this test (another
# clone's) waits here, up to ten minutes, rather than have its packages purged under it.
exec 9>"${TMPDIR:-/tmp}/corvane-package-test.lock"
flock -w 600 9 || fail "another run of this test has held the machine's packages for ten minutes"
leftover="$(installed_names)"
[[ -z "$leftover" ]] || fail "already installed: $leftover; this test installs and purges them," \
    "so remove them first (apt-get purge $leftover)"

# What of Corvane is under /usr before, to compare with what is left after the purge.
find /usr -xdev -iname '*corvane*' 2>/dev/null | sort >"$tmp/before.txt"

board_pid=""
purge() {
    if [[ -n "$board_pid" ]]; then
        kill "$board_pid" 2>/dev/null || true
        wait "$board_pid" 2>/dev/null || true
        board_pid=""
    fi
    local present
    present="$(installed_names)"
    if [[ -n "$present" ]]; then
        # shellcheck disable=SC2086 # one name a word
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -q -y -o DPkg::Lock::Timeout=600 \
            purge $present >>"$tmp/apt.log" 2>&1 ||
            echo "warning: purging $present failed; see $tmp/apt.log" >&2
    fi
}
trap purge EXIT
trap 'purge; exit 130' INT TERM

echo "== apt-get install ./*.deb"
installed_at=$SECONDS
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -q -y -o DPkg::Lock::Timeout=600 \
    install "${debs[@]}" >"$tmp/apt.log" 2>&1 || {
    tail -n 20 "$tmp/apt.log" >&2
    fail "apt-get install failed"
}
for p in "${names[@]}"; do
    dpkg-query -L "$p" >"$tmp/$p.list" || fail "$p is not installed"
done

# Everything below runs as a user would run it: the installed files only, found in their
# system places, with no variable of the build's pointing elsewhere.
unset CORVANE_LIBRARY CORVANE_PLATFORM_LIBRARY CORVANE_BUILD_DIR PYTHONPATH PKG_CONFIG_PATH \
    CMAKE_PREFIX_PATH LD_LIBRARY_PATH
export CORVANE_VIRTUAL_PORTS="$tmp/ports"
cd "$tmp"

echo "== a virtual board, and corvane list"
[[ "$(command -v corvane)" == /usr/bin/corvane ]] || fail "corvane on PATH is $(command -v corvane)"
start_board /usr/bin/corvane-board "$tmp/board.out" --name deb-board --period 0
corvane list >"$tmp/list.out" 2>&1 || fail "corvane list failed: $(cat "$tmp/list.out")"
cat "$tmp/list.out"
expect_in "$tmp/ports/deb-board" "$tmp/list.out"
corvane send --wait 30000 --count 1 deb-board 'id?' >"$tmp/send.out" 2>&1 ||
    fail "corvane send failed: $(cat "$tmp/send.out")"
expect_in "corvane-board deb-board 0.1" "$tmp/send.out"

echo "== the C example, built with pkg-config corvane"
# shellcheck disable=SC2046 # pkg-config's flags are meant to be split
cc -std=c11 -Wall -Wextra -Werror -o "$tmp/example_host_c" "$source/examples/example_host.c" \
    $(pkg-config --cflags --libs corvane) -ldl \
    -DCORVANE_COMPONENT_LIBRARY_NAME="\"$(pkg-config --variable=component_library corvane)\"" ||
    fail "the C example does not build against the packages"
"$tmp/example_host_c" >"$tmp/example_c.out" 2>&1 ||
    fail "example_host_c failed: $(cat "$tmp/example_c.out")"
cat "$tmp/example_c.out"
expect_in 'example: received "pong"' "$tmp/example_c.out"

echo "== the Qt example, built with find_package(Corvane) and Qt 5"
cmake -S "$source/examples" -B "$tmp/examples" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$tmp/examples-configure.log" 2>&1 ||
    fail "configuring the examples failed: $(cat "$tmp/examples-configure.log")"
cmake --build "$tmp/examples" -j "$jobs" --target example_qt_host >"$tmp/examples-build.log" 2>&1 ||
    fail "building the Qt example failed: $(cat "$tmp/examples-build.log")"
check_qt_example "$tmp/examples/example_qt_host" deb-board "$tmp/example_qt.out"

echo "== import corvane, with Debian's python3"
/usr/bin/python3 -c \
    'import corvane, corvane._library as l; print(corvane.__file__); print(*l.find_libraries())' \
    >"$tmp/python.out" 2>&1 || fail "import corvane failed: $(cat "$tmp/python.out")"
cat "$tmp/python.out"
expect_in /usr/lib/python3/dist-packages/corvane/__init__.py "$tmp/python.out"
expect_in /usr/lib/x86_64-linux-gnu/libcorvane.so.0 "$tmp/python.out"
/usr/bin/python3 -m corvane list >"$tmp/python-list.out" 2>&1 ||
    fail "python3 -m corvane list failed: $(cat "$tmp/python-list.out")"
cmp -s "$tmp/list.out" "$tmp/python-list.out" ||
    fail "python3 -m corvane list printed $(cat "$tmp/python-list.out")"

echo "== apt-get purge"
cd /
purge
trap - EXIT INT TERM
echo "  installed for $((SECONDS - installed_at)) s"
leftover="$(installed_names)"
[[ -z "$leftover" ]] || fail "still installed after the purge: $leftover"
for p in "${names[@]}"; do
    while IFS= read -r path; do
        # Folders are shared with other packages; the files must be gone.
        if [[ -e "$path" && ! -d "$path" ]] || [[ -L "$path" ]]; then
            fail "$path of $p is left after the purge"
        fi
    done <"$tmp/$p.list"
done
find /usr -xdev -iname '*corvane*' 2>/dev/null | sort >"$tmp/after.txt"
diff -u "$tmp/before.txt" "$tmp/after.txt" >"$tmp/left.diff" ||
    fail "left under /usr after the purge:"$'\n'"$(cat "$tmp/left.diff")"
echo "PASS"
