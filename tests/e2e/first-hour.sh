#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A new person's first hour with the installed mascot, on the desktop that desktop.sh
# starts: the guides and the manual page are there, a profile made from nothing by
# --dir starts and lists the samples, its first-start dialog's OK leaves the mascot in the
# tray and キャンセル ends it, a sample shows its balloon over its page served on 127.0.0.1
# while failing fetches of idle moments stay in the log, and two profiles that tick the
# log-on box get an entry each, named after their folders; a profile given its family's
# own certificate joins the installed relay over TLS while one given another certificate
# is told it cannot check the relay's.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
kiroru=${KIRORU:-/usr/bin/kiroru}
familyd=$(dirname "$kiroru")/kiroru-familyd
share=${KIRORU_SHARE:-/usr/share}
pages="$here/../script/pages"
work=$(mktemp -d)
server="" refusing="" relay=""
cleanup() {
    [ -z "$server" ] || kill "$server" 2>/dev/null || true
    [ -z "$relay" ] || kill "$relay" 2>/dev/null || true
    [ -z "$refusing" ] || kill "$refusing" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

source "$here/checks.sh"
show_logs() {
    local log
    for log in "$work"/*.log; do
        if [ -e "$log" ]; then echo "--- $log"; cat "$log"; fi
    done
}
# notified TITLE [BODY]: a notification with that title (and that body) went out.
notified() {
    python3 - "$E2E_NOTIFICATIONS" "$@" <<'PY'
import html, json, sys
title, body = sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None
for entry in map(json.loads, open(sys.argv[1], encoding="utf-8")):
    if entry.get("title") == title and (body is None or html.unescape(entry.get("body", "")) == body):
        sys.exit(0)
sys.exit(1)
PY
}
# balloon TITLE WORDS: a notification with that title whose body holds WORDS went out.
balloon() { grep -F "\"title\": \"$1\"" "$E2E_NOTIFICATIONS" | grep -qF -- "$2"; }
# failure_notices: notifications that report a failed fetch.
failure_notices() {
    python3 - "$E2E_NOTIFICATIONS" <<'PY'
import html, json, sys
for entry in map(json.loads, open(sys.argv[1], encoding="utf-8")):
    body = html.unescape(entry.get("body", ""))
    if any(word in body for word in ("接続できません", "取得できません", "見つかりません", "応答")):
        print(entry.get("title"), body.replace("\n", " "))
PY
}

check_guides() {
    local doc="$share/doc/kiroru"
    for guide in scripts.md examples/first.tks examples/first.html examples/fortune.tks examples/fortune.html; do
        [ -s "$doc/$guide" ] || fail "no $doc/$guide"
    done
    # The family server's guides come with its own package (relay-package.sh checks them).
    grep -q '~/.config/kiroru/Scripts/' "$doc/scripts.md" || fail "scripts.md does not say where a person's scripts go"
    local page
    if [ "$share" = /usr/share ]; then
        page=$(MANWIDTH=100 man kiroru 2>/dev/null)
    else
        page=$(MANWIDTH=100 man -l "$share/man/man1/kiroru.1.gz" 2>/dev/null)
    fi
    grep -q '^FILES' <<<"$page" || fail "man kiroru shows no FILES"
    grep -q 'FamilyHost' <<<"$page" || fail "man kiroru does not name FamilyHost"
    ok "the guides are in $doc and man kiroru shows FILES"
}

# first_start FOLDER TICK: kiroru --dir FOLDER on a folder that is not there; lists the
# samples, and the first-start dialog's OK (with the log-on box ticked when TICK is 1) stores
# the profile's settings, after which the mascot greets and stays in the tray.
first_start() {
    local folder=$1 tick=$2 log="$work/first-$(basename "$1").log"
    [ ! -e "$folder" ] || fail "$folder exists before its first start"
    local before
    before=$(wc -l <"$E2E_NOTIFICATIONS")
    "$kiroru" --verbose --dir "$folder" >"$log" 2>&1 &
    local mascot=$!
    local name
    name=$(basename "$folder")
    # A --dir profile is named after its folder: the dialog's title, the balloons' titles.
    atspi wait "設定 ($name)" 30 || fail "no first-start dialog titled after the profile $name"
    [ -d "$folder" ] || fail "--dir did not make $folder"
    for caption in 'ニュース(&N)' '天気予報(&T)' 'きょうは何の日(&K)'; do
        grep -qF "script menu entry $caption from " "$log" || fail "the new profile's menu lacks the sample $caption"
    done
    [ -d "$folder/Scripts" ] || fail "the first start made no Scripts folder in $folder"
    if [ "$tick" = 1 ]; then
        atspi press "設定 ($name)" '毎回ログイン時に起動する' || fail "the log-on box cannot be ticked"
    fi
    atspi press "設定 ($name)" OK || fail "the first-start dialog's OK cannot be pressed"
    wait_until 30 bash -c "tail -n +$((before + 1)) '$E2E_NOTIFICATIONS' | grep -q '\"TIKO！ ($name)\"'" ||
        fail "no greeting titled after the profile $name after OK"
    grep -q '^\[tiko\]' "$folder/setting.ini" || fail "no setting.ini in the new profile $folder"
    wait_until 30 test "$(tray_items)" -ge 1 || fail "no icon in the tray after the first start of $folder"
    kill -0 "$mascot" || fail "the first start's OK ended the mascot of $folder"
    kill -TERM "$mascot"
    local status=0
    exit_status "$mascot" 15 || status=$?
    [ "$status" -eq 0 ] || fail "the first start of $folder ended with status $status"
    ok "kiroru --dir $name from nothing lists the samples, makes Scripts/, names itself after its folder, stores its settings, greets and stays"
}

# cancelled_start FOLDER: the first-start dialog's キャンセル ends the program.
cancelled_start() {
    local folder=$1 log="$work/cancelled.log"
    "$kiroru" --dir "$folder" >"$log" 2>&1 &
    local mascot=$! status=0
    atspi wait '設定' 30 || fail "no first-start dialog for $folder"
    atspi press '設定' 'キャンセル' || fail "the first-start dialog's キャンセル cannot be pressed"
    exit_status "$mascot" 15 || status=$?
    [ "$status" -eq 0 ] || fail "キャンセル at the first start ended with status $status"
    wait_until 10 test "$(tray_items)" -eq 0 || fail "$(tray_items) icons in the tray after キャンセル"
    ok "キャンセル at the first start ends the program and leaves no icon in the tray"
}

check_autostart() { # FOLDER...: each has an entry of its own that starts it
    local folder entries
    entries=$(ls "$XDG_CONFIG_HOME/autostart/" | grep -c '^Tiko!Kiroru-[0-9a-f]\{8\}\.desktop$' || true)
    [ "$entries" -eq "$#" ] || fail "$entries log-on entries for $# profiles: $(ls "$XDG_CONFIG_HOME/autostart/")"
    for folder in "$@"; do
        entry=$(grep -lF "\"--dir\" \"$folder\"" "$XDG_CONFIG_HOME"/autostart/Tiko!Kiroru-*.desktop) ||
            fail "no log-on entry starts $folder"
        grep -qxF "Name=Tiko!Kiroru ($(basename "$folder"))" "$entry" || fail "the entry of $folder is not named after it"
        grep -qxF "TryExec=$kiroru" "$entry" || fail "the entry of $folder has no TryExec=$kiroru"
        desktop-file-validate "$entry" || fail "the entry of $folder is not a valid desktop entry"
    done
    ok "two profiles ticked the log-on box: two entries, each with its own --dir, name and TryExec"
}

# idle_fetches FOLDER: the samples overridden by the person's own scripts of the same names,
# one over its page on 127.0.0.1 and the others over addresses that fail; short idle
# moments draw them.
idle_fetches() {
    local folder=$1 log="$work/idle.log" port closed
    mkdir -p "$work/site" "$folder/Scripts"
    cp "$pages/nhk-one-cat0.xml" "$work/site/cat0.xml"
    python3 -u -m http.server 0 --bind 127.0.0.1 -d "$work/site" >"$work/server.log" 2>&1 &
    server=$!
    wait_until 10 grep -q 'port' "$work/server.log" || fail "the page server did not start"
    port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/server.log" | head -n1)
    # A port that refuses connections while the test runs: bound and held, never listened on.
    python3 -u -c 'import socket, time; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); time.sleep(3600)' \
        >"$work/refusing.port" &
    refusing=$!
    wait_until 10 test -s "$work/refusing.port" || fail "no refusing port"
    closed=$(cat "$work/refusing.port")
    local samples="$share/kiroru/Scripts"
    sed "s|^@address=.*|@address=http://127.0.0.1:$port/cat0.xml|" "$samples/headline.tks" >"$folder/Scripts/headline.tks"
    sed "s|^@address=.*|@address=http://127.0.0.1:$closed/|" "$samples/tenki.tks" >"$folder/Scripts/tenki.tks"
    sed "s|^@address=.*|@address=http://127.0.0.1:$port/missing.html|" "$samples/kotoba.tks" >"$folder/Scripts/kotoba.tks"
    # The shortest idle interval there is, as a person may set it by hand.
    sed -i 's/^Rate=.*/Rate=2000/' "$folder/setting.ini"

    "$kiroru" --dir "$folder" >"$log" 2>&1 &
    local mascot=$!
    wait_until 240 notified "NHKニュース ($(basename "$folder"))" '冬の高気圧 日本海側で大雪のおそれ 交通の乱れに注意を' ||
        fail "no headline balloon over the page served on 127.0.0.1"
    ok "the headline sample over its page on 127.0.0.1 shows its balloon"
    wait_until 240 bash -c "[ \$(grep -c 'left out of idle draws' '$log') -ge 2 ]" ||
        fail "the failing scripts were not left out of idle draws"
    local tenki kotoba
    tenki=$(grep -c "idle fetch for the script $folder/Scripts/tenki.tks failed: .*接続できません" "$log" || true)
    kotoba=$(grep -c "idle fetch for the script $folder/Scripts/kotoba.tks failed: .*404" "$log" || true)
    [ "$tenki" -eq 3 ] && [ "$kotoba" -eq 3 ] || fail "log lines of failed idle fetches: $tenki and $kotoba, not 3 each"
    [ -z "$(failure_notices)" ] || fail "a failed idle fetch was shown: $(failure_notices)"
    ok "idle fetches that fail show nothing, write one log line each, and stop after three"
    kill -TERM "$mascot"
    exit_status "$mascot" 15 || fail "the mascot did not end on SIGTERM"
}

# family_over_tls: the installed relay serves TLS alone, on a free port of 127.0.0.1, with a
# self-signed certificate made here; a profile that names it in FamilyCert joins, encrypted,
# and one that names another self-signed certificate gets the certificate's balloon and
# never joins.
family_over_tls() {
    local name
    for name in relay other; do
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
            -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
            -keyout "$work/$name.key" -out "$work/$name.pem" >"$work/openssl-$name.out" 2>&1 ||
            fail "openssl cannot make the certificate $name: $(cat "$work/openssl-$name.out")"
    done
    "$familyd" --plain-port 0 --tls-port 0 --tls-cert "$work/relay.pem" --tls-key "$work/relay.key" >"$work/relay.log" 2>&1 &
    relay=$!
    wait_until 10 grep -q 'listening for TLS on 127.0.0.1:' "$work/relay.log" || fail "the installed relay does not serve TLS"
    grep -q 'listening on ' "$work/relay.log" && fail "the relay listens in plain with --plain-port 0"
    local port
    port=$(sed -n 's/.*listening for TLS on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/relay.log")

    # Each row: the profile, the certificate it trusts, whether it joins.
    local profile cert joins folder log mascot before
    # relay_since PATTERN: the relay logged a line matching PATTERN since this row began.
    relay_since() { tail -n +"$((before + 1))" "$work/relay.log" | grep -q "$1"; }
    while read -r profile cert joins; do
        folder="$work/profiles/$profile" log="$work/$profile.log" before=$(wc -l <"$work/relay.log")
        mkdir -p "$folder"
        printf '[tiko]\r\nDisplayName=%s\r\nComment=e2e\r\nFamilyAuto=1\r\nFamilyHost=tls://127.0.0.1:%s\r\nFamilyCert=%s\r\n' \
            "$profile" "$port" "$work/$cert" >"$folder/setting.ini"
        "$kiroru" --verbose --dir "$folder" >"$log" 2>&1 &
        mascot=$!
        if [ "$joins" = yes ]; then
            wait_until 60 balloon "FAMILY! ($profile)" '接続に成功しました' ||
                fail "$profile, trusting $cert, did not join the relay over TLS"
            balloon "FAMILY! ($profile)" '暗号化されています' || fail "the connect balloon of $profile does not say it is encrypted"
            grep -q 'kiroru.family.*connected to 127.0.0.1:.* (encrypted, TLS)' "$log" ||
                fail "the log of $profile does not say the link is encrypted"
            relay_since 'member [0-9A-Za-z]* connected from 127\.0\.0\.1 over TLS' ||
                fail "the relay's log shows no member that joined over TLS"
            relay_since 'closed\|disconnected' && fail "the relay let the member over TLS go"
            ok "$profile, trusting the relay's own certificate in FamilyCert, joins over TLS, and the balloon says 暗号化"
        else
            wait_until 60 balloon "ERROR！ ($profile)" "証明書を確かめられません (127.0.0.1:$port): " ||
                fail "$profile, trusting $cert, got no balloon about the relay's certificate"
            balloon "FAMILY! ($profile)" '接続に成功しました' && fail "$profile, trusting $cert, says it joined"
            grep -q 'kiroru.family.*connected to' "$log" && fail "$profile, trusting $cert, connected"
            # The relay counted the connection before its handshake, and lets it go.
            wait_until 30 relay_since 'closed\|disconnected' || fail "the relay keeps the connection that failed its handshake"
            ok "$profile, trusting another certificate, is told it cannot check the relay's and does not join"
        fi
        kill -TERM "$mascot"
        exit_status "$mascot" 15 || fail "the mascot of $profile did not end on SIGTERM"
        wait_until 15 relay_since 'closed\|disconnected' || fail "the relay did not see $profile go"
    done <<'ROWS'
trusted relay.pem yes
stranger other.pem no
ROWS
    kill -TERM "$relay"
    exit_status "$relay" 10 || fail "the relay did not end on SIGTERM"
    relay=""
}

check_guides
family_over_tls
first_start "$work/profiles/one" 1
first_start "$work/profiles/two" 1
cancelled_start "$work/profiles/three"
check_autostart "$work/profiles/one" "$work/profiles/two"
idle_fetches "$work/profiles/one"
echo "e2e: $passed passed, 0 failed"
