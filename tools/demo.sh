#!/usr/bin/env bash
# The demo: a virtual board appears, corvane lists the ports, connects, sends a few lines and
# prints the replies and the board's own readings, then the board is unplugged and corvane
# reports the removal. Usage: tools/demo.sh BUILD_DIR (./run demo builds first, then runs this).
#
# The machine's own serial ports are off throughout: the demo never opens, and never resets, a
# board that is plugged in. Its only port is a pseudo-terminal in a temporary folder.
set -euo pipefail

build="${1:?usage: tools/demo.sh BUILD_DIR}"
build="$(cd "$build" && pwd)"
for program in "$build/apps/corvane/corvane" "$build/apps/virtual_board/corvane-board"; do
    if [[ ! -x "$program" ]]; then
        echo "demo: $program is missing; build first (./run demo does)" >&2
        exit 1
    fi
done
export PATH="$build/apps/corvane:$build/apps/virtual_board:$PATH"
export CORVANE_SYSTEM_PORTS=off
CORVANE_VIRTUAL_PORTS="$(mktemp -d "${TMPDIR:-/tmp}/corvane-demo.XXXXXX")"
export CORVANE_VIRTUAL_PORTS
work="$CORVANE_VIRTUAL_PORTS.work"
mkdir -p "$work"

board_pid=""
monitor_pid=""
cleanup() {
    # Only the processes this script started.
    for pid in $monitor_pid $board_pid; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$CORVANE_VIRTUAL_PORTS" "$work"
}
trap cleanup EXIT

if [[ -t 1 ]]; then
    bold=$'\e[1m' dim=$'\e[2m' plain=$'\e[0m'
else
    bold="" dim="" plain=""
fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
note() { printf '%s%s%s\n' "$dim" "$*" "$plain"; }
show() { printf '%s$ %s%s\n' "$bold" "$*" "$plain"; }
fail() { echo "demo: $*" >&2; exit 1; }

# Waits up to 10 s for a text to appear in a file.
wait_for() {
    local text="$1" file="$2"
    for _ in $(seq 100); do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

step "A virtual board is plugged in"
note "corvane-board makes a pseudo-terminal and links it into the virtual ports folder,"
note "CORVANE_VIRTUAL_PORTS=$CORVANE_VIRTUAL_PORTS; the machine's own ports are off."
show "corvane-board --name demo-board --period 800 &"
corvane-board --name demo-board --period 800 >"$work/board.out" 2>&1 &
board_pid=$!
wait_for " ready at " "$work/board.out" || fail "the board did not start: $(cat "$work/board.out")"
cat "$work/board.out"

step "List the serial ports"
show "corvane list"
corvane list 2>&1

step "Connect, send a few commands, print what comes back"
note "Replies answer the commands; the 'reading' lines are the board's own, every 0.8 s."
show "corvane send --echo --interval 300 --wait 1200 demo-board ping 'id?' 'led on' 'led?'"
corvane send --echo --interval 300 --wait 1200 demo-board ping 'id?' 'led on' 'led?' 2>&1

step "Monitor the board, then unplug it"
show "corvane monitor --timestamps demo-board"
# The file is made here, before tail follows it: the background job's own redirection creates
# it only once that job runs, and tail -f gives up on a file that does not exist yet.
: >"$work/monitor.out"
corvane monitor --timestamps demo-board >>"$work/monitor.out" 2>&1 &
monitor_pid=$!
# Show the monitor's output as it comes, while this script decides when to unplug.
tail -n +1 -s 0.1 -f "$work/monitor.out" --pid "$monitor_pid" &
tail_pid=$!
wait_for "Connected" "$work/monitor.out" || fail "corvane monitor did not connect"
wait_for "reading" "$work/monitor.out" || fail "no reading arrived"
sleep 1
note "(unplugging the board: kill -TERM $board_pid)"
kill -TERM "$board_pid"
status=0
wait "$monitor_pid" || status=$?
monitor_pid=""
wait "$tail_pid" 2>/dev/null || true
wait "$board_pid" || fail "the board did not unplug cleanly"
board_pid=""
[[ $status -eq 3 ]] || fail "corvane monitor ended with status $status, not 3 (removed)"
note "corvane monitor ended with status 3: the device was removed."

step "The board is gone"
show "corvane list"
corvane list 2>&1

printf '\n%sDemo finished.%s See README.md for using corvane with a real board.\n' "$bold" "$plain"
