# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Checks sourced by installed-mascot.sh (which gives fail, ok, wait_until, exit_status, greeted,
# $kiroru, $profile and $log): what the desktop reads of the program's notifications and tray
# item, the program under Wayland, and typing Japanese through IBus on X11.
e2e=$(dirname "${BASH_SOURCE[0]}")

# The greeting names the program, its launcher entry and its kind to the notification service.
check_greeting_fields() {
    /usr/bin/python3 - "$E2E_NOTIFICATIONS" <<'PY' || fail "the greeting's fields: $(grep -m1 TIKO "$E2E_NOTIFICATIONS")"
import json, sys
entry = next(e for e in map(json.loads, open(sys.argv[1], encoding="utf-8")) if e.get("title") == "TIKO！")
hints = entry.get("hints", {})
sys.exit(0 if (entry["app"], entry["icon"], hints.get("desktop-entry"), hints.get("urgency")) ==
         ("TIKO!キロル", "dialog-information", "jp.tiko.kiroru", 1) else 1)
PY
    ok "notifications carry the program's name, launcher entry, icon and urgency"
}

# The tray item, as the panel reads it from the bus.
check_tray_item() {
    local item
    item=$(/usr/bin/python3 "$e2e/tray_item.py") || fail "the tray item's properties cannot be read"
    [ "$item" = "Title=TIKO!キロル IconName=kiroru IconPixmap=16x16,22x22,24x24,32x32,48x48,64x64" ] ||
        fail "tray item: $item"
    ok "the tray item: $item"
}

# The first start and a later one under weston's headless compositor (desktop.sh --wayland).
wayland_session() {
    export QT_QPA_PLATFORM=wayland
    [ ! -e "$profile" ] || fail "the profile folder exists before the first start"
    "$kiroru" >>"$log" 2>&1 &
    local first=$! status=0
    atspi wait '設定' 30 || fail "no settings dialog at the first start under Wayland"
    atspi press '設定' OK || fail "the settings dialog's OK cannot be pressed"
    wait_until 10 test -s "$profile/setting.ini" || fail "no setting.ini under $profile after OK"
    wait_until 30 greeted 1 || fail "no greeting after the first start's OK under Wayland"
    kill -0 "$first" || fail "the first start's OK ended the program under Wayland"
    ok "under Wayland the first-start dialog takes OK, stores setting.ini, and the mascot greets and stays"
    kill -TERM "$first"
    exit_status "$first" 15 || status=$?
    [ "$status" -eq 0 ] || fail "SIGTERM ended the first start under Wayland with status $status"

    "$kiroru" >>"$log" 2>&1 &
    local mascot=$!
    wait_until 30 greeted 2 || fail "no greeting at the next start under Wayland"
    kill -TERM "$mascot"
    status=0
    exit_status "$mascot" 15 || status=$?
    [ "$status" -eq 0 ] || fail "SIGTERM ended the mascot under Wayland with status $status"
    ok "under Wayland the next start greets, and SIGTERM ends it with status 0"
}

# A person's IBus with Anthy, QT_IM_MODULE unset: romaji typed into the first-start dialog's
# name field is converted, committed and stored in Shift_JIS.
ibus_session() {
    unset QT_IM_MODULE
    export XMODIFIERS=@im=ibus
    # Anthy's engine runs `python3`: Debian's, which has the modules it needs.
    export PATH="/usr/bin:$PATH"
    # Anthy keeps its dictionary of learnt words in the home folder; its settings go to a
    # file here, the first of them typing kana, as a Japanese desktop sets it.
    HOME=$(mktemp -d)
    export HOME GSETTINGS_BACKEND=keyfile
    mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
    printf '[org/freedesktop/ibus/engine/anthy/common]\ninput-mode=0\n' >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"
    ibus-daemon --single --panel=disable --emoji-extension=disable --config=disable --cache=none \
        >>"$log" 2>&1 </dev/null &
    local ibus=$! status=0
    # `ibus engine NAME` ends with status 1 even when it sets the engine: ask which one is set.
    wait_until 20 eval 'ibus engine anthy; [ "$(ibus engine)" = anthy ]' || fail "IBus does not start with Anthy"

    "$kiroru" >>"$log" 2>&1 &
    local first=$!
    atspi wait '設定' 30 || fail "no settings dialog at the first start"
    grep -q "kiroru.input: .*ibus input context" "$log" || fail "no log line on the input method chosen"
    ok "with QT_IM_MODULE unset and XMODIFIERS=@im=ibus the program takes Qt's IBus input context"
    xdotool windowfocus --sync "$(xdotool search --name '設定' | head -n1)"
    atspi focus '設定' '公開ネーム' || fail "the name field takes no focus"
    # Each key goes through IBus; a pause lets the engine show each step.
    xdotool type --delay 100 nihon
    sleep 1
    xdotool key space
    sleep 1
    xdotool key Return
    wait_until 10 test "$(atspi text '設定' '公開ネーム')" = 日本 ||
        fail "the name field holds '$(atspi text '設定' '公開ネーム')' after typing nihon, space, Enter"
    atspi press '設定' OK || fail "the settings dialog's OK cannot be pressed"
    wait_until 10 test -s "$profile/setting.ini" || fail "no setting.ini after OK"
    kill -TERM "$first"
    exit_status "$first" 15 || status=$?
    [ "$status" -eq 0 ] || fail "SIGTERM ended the mascot with status $status"
    iconv -f CP932 -t UTF-8 "$profile/setting.ini" | tr -d '\r' | grep -qx 'DisplayName=日本' ||
        fail "setting.ini does not hold the name in Shift_JIS: $(iconv -f CP932 -t UTF-8 "$profile/setting.ini")"
    ok "romaji typed through IBus and Anthy becomes 日本, stored in Shift_JIS"
    kill -TERM "$ibus"
    wait "$ibus" 2>/dev/null || true
}
