#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed mascot as a person meets it, on the desktop that desktop.sh starts:
# the greeting, the first-start dialog's OK, a second start, the launcher's 設定 action with and
# without a running mascot, the end on SIGTERM.
# With an argument, another session of sessions.sh instead: wayland (on desktop.sh --wayland)
# or ibus (typing Japanese).
set -euo pipefail
kiroru=${KIRORU:-/usr/bin/kiroru}
messages=${KIRORU_MESSAGES:-/usr/share/kiroru/Msg.txt}
profile="$XDG_CONFIG_HOME/kiroru"
log=$(mktemp)
trap 'rm -f "$log"' EXIT

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
show_logs() { cat "$log"; }
# greetings: how many notifications titled "TIKO！" carry a line of the Hello section.
greetings() {
    python3 - "$E2E_NOTIFICATIONS" "$messages" <<'PY'
import html, json, sys
hello, section = set(), None
for line in open(sys.argv[2], encoding="cp932").read().splitlines():
    if line.startswith("###"):
        section = line[3:]
    elif section == "Hello" and line.strip():
        hello.add(line)
count = 0
for entry in map(json.loads, open(sys.argv[1], encoding="utf-8")):
    if entry.get("title") == "TIKO！" and html.unescape(entry.get("body", "")) in hello:
        count += 1
print(count)
PY
}
greeted() { [ "$(greetings)" -ge "$1" ]; }

source "$(dirname "${BASH_SOURCE[0]}")/sessions.sh"
if [ $# -gt 0 ]; then
    "$1_session"
    echo "e2e: $passed passed, 0 failed"
    exit 0
fi

[ ! -e "$profile" ] || fail "the profile folder exists before the first start"

# What a launcher needs: the entry, and its icon in the hicolor theme at every size.
share=${KIRORU_SHARE:-/usr/share}
entry="$share/applications/jp.tiko.kiroru.desktop"
grep -qx 'Icon=kiroru' "$entry" || fail "no launcher entry $entry naming the icon kiroru"
grep -qx 'Exec=kiroru --settings' "$entry" || fail "the launcher entry has no 設定 action"
for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128; do
    file -b "$share/icons/hicolor/$size/apps/kiroru.png" | grep -q "PNG image data, ${size/x/ x }," ||
        fail "no $size icon"
done
grep -q '<svg' "$share/icons/hicolor/scalable/apps/kiroru.svg" || fail "no scalable icon"
ok "launcher entry and icons installed"

# First start: the settings dialog; its OK stores setting.ini, and the mascot greets once
# the dialog is gone and stays in the tray.
"$kiroru" >>"$log" 2>&1 &
mascot=$!
atspi wait '設定' 30 || fail "no settings dialog at the first start"
[ "$(greetings)" -eq 0 ] || fail "the first start greeted behind its settings dialog"
atspi press '設定' OK || fail "the settings dialog's OK cannot be pressed"
wait_until 10 test -s "$profile/setting.ini" || fail "no setting.ini under $profile after OK"
ok "OK stores $profile/setting.ini"
wait_until 30 greeted 1 || fail "no greeting after the first start's OK"
ok "after OK the mascot greets: $(grep -m1 '"TIKO！"' "$E2E_NOTIFICATIONS")"
wait_until 30 test "$(tray_items)" -ge 1 || fail "no icon in the tray after the first start's OK"
atspi wait '設定' 0 2>/dev/null && fail "the settings dialog is still open after OK"
kill -0 "$mascot" || fail "the first start's OK ended the program"
ok "after the first start's OK the mascot stays in the tray"
check_greeting_fields
check_tray_item

# A second start on the same profile greets through the running mascot.
status=0
timeout 30 "$kiroru" >>"$log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "a second start ended with status $status"
wait_until 15 greeted 2 || fail "the running mascot did not greet for the second start"
kill -0 "$mascot" || fail "the running mascot ended at the second start"
[ "$(tray_items)" -eq 1 ] || fail "$(tray_items) icons in the tray after a second start"
ok "a second start greets through the running mascot and ends with status 0"
kill -TERM "$mascot"
status=0
exit_status "$mascot" 15 || status=$?
[ "$status" -eq 0 ] || fail "SIGTERM ended the first start's mascot with status $status"

# Next start: hidden in the tray, greeting at once.
"$kiroru" --verbose >>"$log" 2>&1 &
mascot=$!
wait_until 30 greeted 3 || fail "no greeting at the next start"
wait_until 30 test "$(tray_items)" -ge 1 || fail "no icon in the tray"
atspi wait '設定' 0 2>/dev/null && fail "a settings dialog at the next start"
ok "the next start greets and shows its icon in the tray, without a dialog"

# A person edits setting.ini while the mascot runs (sed -i puts a new file in its place).
sed -i 's/^Rate=.*/Rate=600000\r/' "$profile/setting.ini"
wait_until 15 grep -q "setting.ini changed on disk; taken: Rate" "$log" || fail "the edit of setting.ini was not taken"
ok "an edit of setting.ini while the mascot runs is taken"

# The launcher's 設定 action: the running mascot opens its dialog, and the start ends.
status=0
timeout 30 "$kiroru" --settings >>"$log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "kiroru --settings beside a running mascot ended with status $status"
atspi wait '設定' 30 || fail "kiroru --settings opened no dialog in the running mascot"
atspi press '設定' 'キャンセル' || fail "the dialog of kiroru --settings cannot be cancelled"
wait_until 10 bash -c "! /usr/bin/python3 '$(dirname "${BASH_SOURCE[0]}")/atspi.py' wait 設定 0" ||
    fail "the dialog of kiroru --settings stays after キャンセル"
kill -0 "$mascot" || fail "キャンセル in the dialog of kiroru --settings ended the mascot"
[ "$(greetings)" -eq 3 ] || fail "kiroru --settings greeted instead of opening the dialog"
ok "kiroru --settings opens the running mascot's settings dialog; キャンセル leaves it running"

# The session ends it: SIGTERM ends it the ordinary way.
kill -TERM "$mascot"
status=0
exit_status "$mascot" 15 || status=$?
[ "$status" -eq 0 ] || fail "SIGTERM ended the mascot with status $status"
grep -q '^\[tiko\]' "$profile/setting.ini" || fail "setting.ini lost its section at the end"
grep -q '^Rate=600000' "$profile/setting.ini" || fail "the save at the end wrote over the person's Rate=600000"
ok "SIGTERM ends the mascot with status 0, and its save keeps the person's edit"

# With no mascot running, kiroru --settings starts one with its dialog open.
"$kiroru" --settings >>"$log" 2>&1 &
mascot=$!
atspi wait '設定' 30 || fail "kiroru --settings with no mascot running opened no dialog"
wait_until 30 greeted 4 || fail "kiroru --settings with no mascot running did not greet"
atspi press '設定' 'キャンセル' || fail "the dialog of kiroru --settings cannot be cancelled"
sleep 1
kill -0 "$mascot" || fail "キャンセル in the dialog of a later start ended the mascot"
ok "kiroru --settings with no mascot running starts it with its settings dialog open"
kill -TERM "$mascot"
status=0
exit_status "$mascot" 15 || status=$?
[ "$status" -eq 0 ] || fail "SIGTERM ended the mascot of kiroru --settings with status $status"
echo "e2e: $passed passed, 0 failed"
