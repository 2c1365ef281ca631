# shellcheck shell=bash
# What the shell tests share (sourced): failing with a message, looking for a text in a program's
# output, starting a virtual board and running the Qt example host against it.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

expect_in() {  # TEXT FILE
    grep -qF -- "$1" "$2" || fail "'$1' not in $2:"$'\n'"$(cat "$2")"
}

# start_board PROGRAM OUT ARGUMENTS... : starts the virtual board PROGRAM in the background, its
# output in OUT and its pid in board_pid, and waits (ten seconds at most) until it is ready.
start_board() {
    local program="$1" out="$2"
    shift 2
    "$program" "$@" >"$out" 2>&1 &
    # shellcheck disable=SC2034 # read by the sourcing script, which ends the board
    board_pid=$!
    for _ in $(seq 100); do
        grep -q " ready at " "$out" && break
        sleep 0.1
    done
    grep -q " ready at " "$out" || fail "the board did not start: $(cat "$out")"
}

# check_qt_example PROGRAM BOARD OUT : runs the Qt example host against the one virtual board,
# whose name is BOARD, asking for its identity.
check_qt_example() {
    local program="$1" board="$2" out="$3"
    "$program" 'id?' >"$out" 2>&1 || fail "$(basename "$program") failed: $(cat "$out")"
    cat "$out"
    expect_in "qt example: 1 serial port(s)" "$out"
    expect_in "qt example: connect: Connected" "$out"
    expect_in "qt example: received \"corvane-board $board 0.1\"" "$out"
    expect_in "qt example: disconnect: Device has been disconnencted" "$out"
}
