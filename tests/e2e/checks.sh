# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the e2e scripts: how a check reports, and waiting for a condition or a child.
# The script that sources it defines show_logs, which prints what the program logged.

passed=0
fail() {
    echo "e2e: FAIL: $*" >&2
    show_logs >&2
    echo "e2e: $passed passed, 1 failed"
    exit 1
}
ok() {
    echo "e2e: ok: $*"
    passed=$((passed + 1))
}
wait_until() { # SECONDS TEST...
    local n limit=$(($1 * 10))
    shift
    for ((n = 0; n < limit; n++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}
# exit_status PID SECONDS: the status of the child once it has ended; 124 when it has not.
exit_status() {
    wait_until "$2" bash -c "! kill -0 $1" || return 124
    local status=0
    wait "$1" || status=$?
    return "$status"
}
