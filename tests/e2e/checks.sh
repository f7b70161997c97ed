# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the e2e scripts: how a check reports, waiting for a condition or a child, the
# program's windows driven by their accessible names, and its tray items.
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
# Debian's python3, which has the D-Bus, GLib and accessibility modules.
atspi() { /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/atspi.py" "$@"; }
# Qt's windows speak on the accessibility bus, through which the dialogs are driven.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
# tray_items: how many items the StatusNotifier tray holds.
tray_items() {
    dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
        org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
        string:RegisteredStatusNotifierItems | grep -c 'string "' || true
}
