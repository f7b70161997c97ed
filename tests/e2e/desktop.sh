#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs COMMAND on a headless desktop of its own: Xvfb, a D-Bus session bus, the test
# notification service (notifications.py) and xfce4-panel as the StatusNotifier tray; with
# --wayland, weston's headless compositor in place of Xvfb and the panel (no tray there).
# Usage: desktop.sh [--wayland] -- COMMAND ARGS...
# COMMAND gets DISPLAY (or WAYLAND_DISPLAY), DBUS_SESSION_BUS_ADDRESS, private XDG folders
# and E2E_NOTIFICATIONS (the file of recorded notifications). When it ends, whatever is left of its process group
# and then each helper is stopped by its PID, and the scratch folder is removed.
# The exit status is COMMAND's.
set -u
wayland=0
[ "${1:-}" = "--wayland" ] && { wayland=1; shift; }
[ "${1:-}" = "--" ] && shift
[ $# -gt 0 ] || { echo "usage: desktop.sh [--wayland] -- COMMAND ARGS..." >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kiroru-e2e.XXXXXX")
helpers=() cmd_pid=""
alive() { kill -0 "$1" 2>/dev/null; }
stop() { # PID: SIGTERM, three seconds, then SIGKILL
    local n
    kill -TERM "$1" 2>/dev/null
    for n in $(seq 30); do alive "$1" || break; sleep 0.1; done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
cleanup() {
    local i
    if [ -n "$cmd_pid" ]; then
        kill -TERM -- "-$cmd_pid" 2>/dev/null
        sleep 0.5
        kill -KILL -- "-$cmd_pid" 2>/dev/null
    fi
    for ((i = ${#helpers[@]} - 1; i >= 0; i--)); do stop "${helpers[$i]}"; done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# wait_until SECONDS WHAT TEST...: polls TEST every tenth of a second.
wait_until() {
    local limit=$(($1 * 10)) what=$2 n
    shift 2
    for ((n = 0; n < limit; n++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "desktop.sh: no $what after $((limit / 10)) s" >&2
    return 1
}
bus_has() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}
show_logs() { tail -n 20 "$tmp"/*.log >&2; }

mkdir -p "$tmp/config" "$tmp/cache" "$tmp/data" "$tmp/runtime" && chmod 700 "$tmp/runtime"
export XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data"
export XDG_RUNTIME_DIR="$tmp/runtime" NO_AT_BRIDGE=1
# Buses of the machine's own session are not the test's.
unset AT_SPI_BUS_ADDRESS IBUS_ADDRESS
unset WAYLAND_DISPLAY

if [ "$wayland" -eq 1 ]; then
    # The socket lives in the private runtime folder, so its name is free.
    weston --backend=headless-backend.so --socket=wayland-e2e --width=1024 --height=768 --no-config \
        --idle-time=0 >"$tmp/weston.log" 2>&1 </dev/null &
    helpers+=($!)
    wait_until 15 "Wayland compositor" test -S "$XDG_RUNTIME_DIR/wayland-e2e" || { show_logs; exit 1; }
    export WAYLAND_DISPLAY=wayland-e2e
    unset DISPLAY
else
    # Xvfb writes the display's number to descriptor 3 once it accepts clients.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 </dev/null &
    helpers+=($!)
    wait_until 15 "X display" test -s "$tmp/display" || { show_logs; exit 1; }
    export DISPLAY=":$(head -n1 "$tmp/display")"
fi

dbus-daemon --session --nofork --nosyslog --print-address=3 3>"$tmp/bus" >"$tmp/dbus.log" 2>&1 </dev/null &
helpers+=($!)
wait_until 10 "session bus" test -s "$tmp/bus" || { show_logs; exit 1; }
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$tmp/bus")
export DBUS_SESSION_BUS_ADDRESS

export E2E_NOTIFICATIONS="$tmp/notifications.jsonl"
: >"$E2E_NOTIFICATIONS"
# Debian's python3, which has the D-Bus and GLib modules.
/usr/bin/python3 "$here/notifications.py" "$E2E_NOTIFICATIONS" >"$tmp/notifications.log" 2>&1 </dev/null &
helpers+=($!)
wait_until 10 "notification service" bus_has org.freedesktop.Notifications || { show_logs; exit 1; }

if [ "$wayland" -eq 0 ]; then
    # A panel with the tray alone, so it asks nothing at its first start.
    mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
    cp "$here/xfce4-panel.xml" "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/"
    xfce4-panel --disable-wm-check >"$tmp/panel.log" 2>&1 </dev/null &
    helpers+=($!)
    wait_until 30 "StatusNotifier tray" bus_has org.kde.StatusNotifierWatcher || { show_logs; exit 1; }
fi

# Its own process group, so that what it leaves running can be ended with it.
setsid "$@" &
cmd_pid=$!
wait "$cmd_pid"
status=$?
[ "$status" -eq 0 ] || show_logs
exit "$status"
