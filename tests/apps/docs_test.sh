#!/usr/bin/env bash
# corvane's manual page and bash completion as a user gets them from `cmake --install`: both in
# place, the page rendered without a warning and naming every option of every command, and the
# completion completing commands, options and the names of a virtual board's port.
# Usage: docs_test.sh BUILD_DIR
set -euo pipefail

build="$1"
export CORVANE_SYSTEM_PORTS=off
tmp="$(mktemp -d "${TMPDIR:-/tmp}/corvane-docs.XXXXXX")"
prefix="$tmp/prefix"
export CORVANE_VIRTUAL_PORTS="$tmp/ports"
mkdir -m 700 "$CORVANE_VIRTUAL_PORTS"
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
corvane="$prefix/bin/corvane"
page="$prefix/share/man/man1/corvane.1"
script="$prefix/share/bash-completion/completions/corvane"
[[ -f "$page" ]] || fail "share/man/man1/corvane.1 not installed: $(cat "$tmp/install.log")"
[[ -f "$script" ]] || fail "share/bash-completion/completions/corvane not installed"

echo "== the manual page"
# Every warning groff knows of is an error here.
groff -man -Tutf8 -ww -z "$page" 2>"$tmp/groff.err" || fail "groff failed: $(cat "$tmp/groff.err")"
[[ ! -s "$tmp/groff.err" ]] || fail "groff warns: $(cat "$tmp/groff.err")"
if command -v man >/dev/null; then
    MANPAGER=cat MANWIDTH=100 man -l "$page" >"$tmp/man.txt" 2>"$tmp/man.err" ||
        fail "man -l failed: $(cat "$tmp/man.err")"
    grep -q "^NAME" "$tmp/man.txt" || fail "man -l shows no NAME section: $(cat "$tmp/man.txt")"
fi
# Rendered in one long line per paragraph and without hyphenation, every option of every
# command's help is on the page, and so are the commands' usage lines and the exit statuses.
groff -man -Tutf8 -P-cbou -rLL=2000n -rHY=0 "$page" >"$tmp/page.txt" 2>/dev/null
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS PORT "EXIT STATUS"; do
    grep -q "^$section\$" "$tmp/page.txt" || fail "no section $section"
done
for command in list monitor send term; do
    "$corvane" help "$command" >"$tmp/help.txt"
    usage="$(head -n1 "$tmp/help.txt")"
    grep -qF -- "${usage#Usage: }" "$tmp/page.txt" || fail "'$usage' is not on the page"
    grep -oE '^ +-[a-z], --[a-z-]+|^ +--[a-z-]+' "$tmp/help.txt" | sed 's/^ *//' >"$tmp/options.txt"
    [[ -s "$tmp/options.txt" ]] || fail "no options read from corvane help $command"
    while read -r option; do
        grep -qF -- "$option" "$tmp/page.txt" || fail "$command's option '$option' is not on the page"
    done <"$tmp/options.txt"
done
grep -qE '^ +130 +ended by a signal' "$tmp/page.txt" || fail "no exit status 130 on the page"
grep -qF -- "--reconnect" "$tmp/page.txt" || fail "no --reconnect on the page"

echo "== the bash completion"
start_board "$prefix/bin/corvane-board" "$tmp/board.out" --name lab-board --period 0
node="$(readlink "$CORVANE_VIRTUAL_PORTS/lab-board")"

# complete WORD... : the completions of the last word, one a line, as bash's completion asks
# for them; anything the function writes to standard error is kept apart.
complete_words() {
    bash -c 'source "$1"; shift
             complete -p corvane >/dev/null || exit 3
             COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
             _corvane; printf "%s\n" "${COMPREPLY[@]}"' \
        _ "$script" "$corvane" "$@" 2>"$tmp/complete.err"
    [[ ! -s "$tmp/complete.err" ]] || fail "completing '$*' wrote: $(cat "$tmp/complete.err")"
}
expect_completion() {  # EXPECTED WORD...
    local expected="$1"
    shift
    local got
    got="$(complete_words "$@")"
    [[ "$got" == "$expected" ]] || fail "completing '$*' gave '$got', not '$expected'"
}
expect_completion "monitor" mon
expect_completion $'list\nmonitor\nsend\nterm\nhelp' ""
expect_completion $'send' help s  # help's argument is a command
expect_completion "--reconnect" monitor --rec
expect_completion "--version" --v
expect_completion "--until" send --unt
expect_completion $'lf\ncrlf\ncr' send --eol ""
# Each command's long options are those of its help.
for command in list monitor send term; do
    expected="$("$corvane" help "$command" | grep -oE '^ +(-[a-z], )?--[a-z-]+' | sed 's/.*--/--/')"
    expect_completion "$expected" "$command" --
done
# PORT: the port's name, its Id and the Id's last component, as corvane lists them now.
expect_completion "$node"$'\n'"$CORVANE_VIRTUAL_PORTS/lab-board"$'\nlab-board' monitor -t ""
expect_completion "lab-board" send lab
expect_completion "lab-board" send -w 100 lab  # 100 is the value of -w, not the PORT
expect_completion "lab-board" send -- lab
expect_completion "" send lab-board p           # a LINE, not a port
# A corvane that cannot list answers no name, and nothing reaches the terminal.
expect_completion "" --library "$tmp/no-such-library.so" send lab
echo "PASS"
