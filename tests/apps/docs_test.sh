#!/usr/bin/env bash
# corvane(1), corvane-board(1) and corvane's bash completion as a user gets them from
# `cmake --install`: all in place, the pages rendered without a warning, indexed by lexgrog, naming
# every option of every command and every variable of the environment that the programs and the
# libraries read, and the completion completing commands, options and the names of a virtual
# board's port.
# Usage: docs_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build="$1"
source_dir="$2"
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
board_page="$prefix/share/man/man1/corvane-board.1"
script="$prefix/share/bash-completion/completions/corvane"
board_script="$prefix/share/bash-completion/completions/corvane-board"
[[ -f "$page" ]] || fail "share/man/man1/corvane.1 not installed: $(cat "$tmp/install.log")"
[[ -f "$board_page" ]] || fail "share/man/man1/corvane-board.1 not installed"
[[ -f "$script" ]] || fail "share/bash-completion/completions/corvane not installed"
[[ -f "$board_script" ]] || fail "share/bash-completion/completions/corvane-board not installed"

echo "== the manual pages"
command -v lexgrog >/dev/null || fail "no lexgrog (Debian's man-db) to check the pages with"
for p in "$page" "$board_page"; do
    name="$(basename "$p" .1)"
    # Every warning groff knows of is an error here.
    groff -ww -man -Tutf8 "$p" >/dev/null 2>"$tmp/groff.err" ||
        fail "groff failed on $name.1: $(cat "$tmp/groff.err")"
    [[ ! -s "$tmp/groff.err" ]] || fail "groff warns of $name.1: $(cat "$tmp/groff.err")"
    # What man -k and whatis find: lexgrog reads the NAME line as apropos's index does.
    lexgrog "$p" >"$tmp/lexgrog.txt" 2>&1 || fail "lexgrog cannot read $name.1: $(cat "$tmp/lexgrog.txt")"
    grep -qF "\"$name - " "$tmp/lexgrog.txt" || fail "lexgrog reads $name.1 as: $(cat "$tmp/lexgrog.txt")"
    if command -v man >/dev/null; then
        MANPAGER=cat MANWIDTH=100 man -l "$p" >"$tmp/man.txt" 2>"$tmp/man.err" ||
            fail "man -l $name.1 failed: $(cat "$tmp/man.err")"
        grep -q "^NAME" "$tmp/man.txt" || fail "man -l shows no NAME section: $(cat "$tmp/man.txt")"
    fi
done
# Rendered in one long line per paragraph and without hyphenation, every option of every
# command's help is on the page, and so are the commands' usage lines and the exit statuses.
render() {
    groff -man -Tutf8 -P-cbou -rLL=2000n -rHY=0 "$1" 2>/dev/null
}
render "$page" >"$tmp/page.txt"
render "$board_page" >"$tmp/board.txt"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS PORT ENVIRONMENT "EXIT STATUS" "SEE ALSO"; do
    grep -q "^$section\$" "$tmp/page.txt" || fail "corvane(1) has no section $section"
done
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" "SEE ALSO"; do
    grep -q "^$section\$" "$tmp/board.txt" || fail "corvane-board(1) has no section $section"
done
# The options of each help: "-l, --log" or "--eol".
options_of() {
    grep -oE '^ +-[a-zA-Z], --[a-z-]+|^ +--[a-z-]+' | sed 's/^ *//'
}
for command in list monitor send term; do
    "$corvane" help "$command" >"$tmp/help.txt"
    usage="$(head -n1 "$tmp/help.txt")"
    grep -qF -- "${usage#Usage: }" "$tmp/page.txt" || fail "'$usage' is not on the page"
    options_of <"$tmp/help.txt" >"$tmp/options.txt"
    [[ -s "$tmp/options.txt" ]] || fail "no options read from corvane help $command"
    while read -r option; do
        grep -qF -- "$option" "$tmp/page.txt" || fail "$command's option '$option' is not on the page"
    done <"$tmp/options.txt"
done
"$prefix/bin/corvane-board" --help | options_of >"$tmp/options.txt"
[[ -s "$tmp/options.txt" ]] || fail "no options read from corvane-board --help"
while read -r option; do
    grep -qF -- "$option" "$tmp/board.txt" || fail "corvane-board's option '$option' is not on its page"
done <"$tmp/options.txt"
grep -qE '^ +130 +ended by a signal' "$tmp/page.txt" || fail "no exit status 130 on the page"
grep -qE '^ +2 +usage error' "$tmp/board.txt" || fail "no exit status 2 on corvane-board(1)"
grep -qF -- "--reconnect" "$tmp/page.txt" || fail "no --reconnect on the page"
# term's keys are a list, each key with its own line, not words run into a paragraph.
for key in "c +send Ctrl-C" "d +send Ctrl-D" "x HH +send the character" "q +quit" "\\? or h +show"; do
    grep -qE "^ +$key" "$tmp/page.txt" || fail "term's key '$key' has no line of its own on the page"
done
# Each variable of the environment that corvane, the board or the libraries read is in the
# ENVIRONMENT section of a page, with what it does.
sed -n '/^ENVIRONMENT$/,/^EXIT STATUS$/p' "$tmp/page.txt" >"$tmp/environment.txt"
grep -rhoE 'getenv\("CORVANE_[A-Z_]+"\)|environ(\.get\(|\[)"CORVANE_[A-Z_]+"' \
    "$source_dir/apps" "$source_dir/platform" "$source_dir/component" "$source_dir/boundary" \
    "$source_dir/python/corvane" | grep -oE 'CORVANE_[A-Z_]+' | sort -u >"$tmp/variables.txt"
[[ -s "$tmp/variables.txt" ]] || fail "no CORVANE_ variable found in the sources"
while read -r variable; do
    grep -qE "^ +$variable( |\$)" "$tmp/environment.txt" || fail "$variable is not in corvane(1)'s ENVIRONMENT"
done <"$tmp/variables.txt"
grep -qE '^ +CORVANE_VIRTUAL_PORTS' "$tmp/board.txt" || fail "no CORVANE_VIRTUAL_PORTS in corvane-board(1)"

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

# corvane-board's options, and the values of those that have a few.
complete_board() {
    bash -c 'source "$1"; shift
             complete -p corvane-board >/dev/null || exit 3
             COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
             _corvane_board; printf "%s\n" "${COMPREPLY[@]}"' \
        _ "$board_script" corvane-board "$@" 2>"$tmp/complete.err"
    [[ ! -s "$tmp/complete.err" ]] || fail "completing corvane-board '$*' wrote: $(cat "$tmp/complete.err")"
}
expect_board() {  # EXPECTED WORD...
    local expected="$1"
    shift
    local got
    got="$(complete_board "$@")"
    [[ "$got" == "$expected" ]] || fail "completing corvane-board '$*' gave '$got', not '$expected'"
}
expect_board "--mode" --mo
expect_board $'sensor\necho' --mode ""
expect_board "lf" --name x --eol l
expect_board "" --name ""  # a name is the user's to choose
mkdir "$tmp/folder-a"
expect_board "$tmp/folder-a" --dir "$tmp/folder-"
expected="$("$prefix/bin/corvane-board" --help | grep -oE '^ +(-[a-z], )?--[a-z-]+' | sed 's/.*--/--/')"
expect_board "$expected" --

echo "== the completion in an interactive bash"
# Typed on a terminal: bash's readline completes the command and the PORT through the function
# the script registers, from the exported CORVANE_VIRTUAL_PORTS.
typed() {  # LINE EXPECTED
    PATH="$prefix/bin:$PATH" python3 "$(dirname "${BASH_SOURCE[0]}")/readline_completion.py" \
        "$script" "$1" "$2" >"$tmp/typed.txt" 2>&1 ||
        fail "typing '$1' and Tab did not give '$2': $(cat "$tmp/typed.txt")"
}
typed "corvane mon" "corvane monitor "
typed "corvane monitor -t lab" "corvane monitor -t lab-board "
echo "PASS"
