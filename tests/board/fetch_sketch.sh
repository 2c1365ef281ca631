#!/usr/bin/env bash
# Finds the SerialEvent example sketch in Debian's arduino package, unpacked in CACHE_DIR, and
# prints its path; fetches the package first (apt-get download, no root needed) and unpacks it
# there with dpkg-deb, without installing it: its Java dependencies are not needed.
#   fetch_sketch.sh CACHE_DIR
set -euo pipefail

cache="$1"
find_sketch() {
    find "$cache/arduino" -path '*/04.Communication/SerialEvent/SerialEvent.ino' -print -quit \
        2>/dev/null || true
}

sketch="$(find_sketch)"
if [[ -z "$sketch" ]]; then
    mkdir -p "$cache"
    # apt-get download says that it ran unsandboxed when root runs it in a folder that its _apt
    # user cannot write; that warning is all it prints to standard error when it succeeds.
    (cd "$cache" && apt-get download -qq arduino 2>/dev/null) || {
        echo "fetch_sketch.sh: apt-get download arduino failed" >&2
        exit 1
    }
    deb="$(find "$cache" -maxdepth 1 -name 'arduino_*.deb' -print -quit)"
    dpkg-deb -x "$deb" "$cache/arduino"
    sketch="$(find_sketch)"
fi
if [[ -z "$sketch" ]]; then
    echo "fetch_sketch.sh: the arduino package holds no SerialEvent.ino" >&2
    exit 1
fi
echo "$sketch"
