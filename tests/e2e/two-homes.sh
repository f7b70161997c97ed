#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two homes, each behind a router that masquerades and takes no connection from outside,
# and the family relay on the "internet" between them: network namespaces this script makes
# with names of its own and removes again, never touching the machine's own interfaces. Two
# installed mascots join the family through their routers; one asks the other for a talk,
# which cannot stand directly and stands through the relay, sealed; lines go both ways, and
# a capture on the relay's side holds no line in clear. A stranger on the asker's home
# network who dials its talk port first is turned away. Runs as root, on the desktop that
# desktop.sh starts.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
kiroru=${KIRORU:-/usr/bin/kiroru}
familyd=$(dirname "$kiroru")/kiroru-familyd
work=$(mktemp -d)
tag=k26$$
homes=("${tag}h1" "${tag}h2") routers=("${tag}r1" "${tag}r2") internet=${tag}net
# Two more machines on the first home's network, at 10.1.0.3 and .4.
neighbours=("${tag}n3" "${tag}n4")
pids=()
cleanup() {
    local pid ns
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    for ns in "${homes[@]}" "${routers[@]}" "$internet" "${neighbours[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

source "$here/checks.sh"
show_logs() {
    local log
    for log in "$work"/*.log; do
        if [ -e "$log" ]; then echo "--- $log"; tail -n 40 "$log"; fi
    done
    echo "--- notifications"
    tail -n 10 "$E2E_NOTIFICATIONS"
}

# on_lan ROUTER LAN HOST N: a new namespace HOST at LAN.N on the LAN/24 behind ROUTER,
# whose bridge "lan" joins the machines of its home.
on_lan() {
    local r=$1 lan=$2 host=$3 n=$4 dev
    ip netns add "$host"
    ip -n "$host" link add eth0 type veth peer name "lan$n" netns "$r"
    ip -n "$r" link set "lan$n" master lan up
    ip -n "$host" addr add "$lan.$n/24" dev eth0
    for dev in lo eth0; do ip -n "$host" link set "$dev" up; done
    ip -n "$host" route add default via "$lan.1"
}
# home N LAN WAN: home N's namespace on LAN/24 (.2) behind its router (.1), whose WAN/24
# (.2) faces the internet namespace (.1).
home() {
    local n=$1 lan=$2 wan=$3 r=${routers[$1]}
    ip netns add "$r"
    ip -n "$r" link add lan type bridge
    ip -n "$r" link add wan type veth peer name "home$n" netns "$internet"
    ip -n "$r" addr add "$lan.1/24" dev lan
    ip -n "$r" addr add "$wan.2/24" dev wan
    ip -n "$internet" addr add "$wan.1/24" dev "home$n"
    for dev in lo lan wan; do ip -n "$r" link set "$dev" up; done
    ip -n "$internet" link set "home$n" up
    on_lan "$r" "$lan" "${homes[$n]}" 2
    ip -n "$r" route add default via "$wan.1"
    ip netns exec "$r" sysctl -q -w net.ipv4.ip_forward=1
    # Out through the router's address; in only what answers a connection from inside.
    ip netns exec "$r" nft -f - <<NFT
table ip home {
    chain forward {
        type filter hook forward priority 0; policy drop;
        ct state established,related accept
        iifname "lan" oifname "wan" accept
        # Machines of one home meet on its bridge, also where bridged frames pass here.
        iifname "lan" oifname "lan" accept
    }
    chain postrouting {
        type nat hook postrouting priority 100;
        oifname "wan" masquerade
    }
}
NFT
}

ip netns add "$internet"
ip -n "$internet" link set lo up
home 0 10.1.0 198.51.100
home 1 10.2.0 203.0.113
on_lan "${routers[0]}" 10.1.0 "${neighbours[0]}" 3
on_lan "${routers[0]}" 10.1.0 "${neighbours[1]}" 4

ip netns exec "$internet" "$familyd" --listen 0.0.0.0 --port 4194 >"$work/relay.log" 2>&1 &
pids+=($!)
wait_until 10 grep -q 'listening on' "$work/relay.log" || fail "the relay does not listen"
ip netns exec "$internet" tcpdump -i any -U -s 0 -w "$work/relay.pcap" tcp >"$work/tcpdump.log" 2>&1 &
pids+=($!)
wait_until 10 grep -q 'listening on' "$work/tcpdump.log" || fail "no capture at the relay"

# mascot N NAME RELAY: home N's installed mascot, in the family at RELAY from its start.
mascot() {
    local n=$1 name=$2 relay=$3 dir="$work/$2"
    mkdir -p "$dir"
    printf '[tiko]\r\nDisplayName=%s\r\nComment=e2e\r\nFamilyAuto=1\r\nFamilyHost=%s:4194\r\n' "$name" "$relay" >"$dir/setting.ini"
    ip netns exec "${homes[$n]}" "$kiroru" --verbose --dir "$dir" >"$work/$name.log" 2>&1 &
    pids+=($!)
    eval "${name}_pid=$!"
}
mascot 0 ichi 198.51.100.1
mascot 1 futaba 203.0.113.1
for name in ichi futaba; do
    wait_until 30 grep -q 'kiroru.family.*connected' "$work/$name.log" || fail "$name did not join the family through its router"
done
ok "two mascots behind masquerading routers join the family on the internet"

# Strangers on ichi's home network dial its talk port again and again, so that they come
# as soon as it listens, before the member asked: one says nothing, one sends a header and
# a message that opens under no key of the talk.
strangers=(10.1.0.3 10.1.0.4) stranger_pids=() closed_after=()
stranger_bytes=("" "$(printf '68%.0s' {1..24})00000014$(printf '78%.0s' {1..20})")
for i in 0 1; do
    ip netns exec "${neighbours[$i]}" /usr/bin/python3 "$here/stranger.py" 10.1.0.2 "${stranger_bytes[$i]}" \
        >"$work/stranger$i.log" 2>&1 &
    pids+=($!)
    stranger_pids+=($!)
done

# ichi asks futaba for a talk: the family menu, then 会話(&T) once futaba is offered.
wait_until 30 /usr/bin/python3 "$here/tray_menu.py" "$ichi_pid" 'ふぁみりーに話しかける(&T)' ||
    fail "ichi's tray menu offers no talk"
atspi wait 'ふぁみりー' 10 || fail "no talk window on ichi's side"
wait_until 10 atspi press 'ふぁみりー' '会話(T)' || fail "ichi cannot ask for the talk"
wait_until 20 grep -q 'talking with futaba - 中継 (198.51.100.1)・暗号化' "$work/ichi.log" ||
    fail "the talk does not stand through the relay on ichi's side"
wait_until 10 grep -q 'talking with ichi - 中継 (203.0.113.1)・暗号化' "$work/futaba.log" ||
    fail "the talk does not stand through the relay on futaba's side"
ok "ichi's router takes no connection: the talk stands through the relay, sealed, on both sides"

# ichi closed each stranger's connection within about its 5 s of proof (8 s: the quarter
# second between its checks and a busy machine), sent it nothing and said so in one log line.
for i in 0 1; do
    exit_status "${stranger_pids[$i]}" 30 || fail "the stranger at ${strangers[$i]} was not turned away"
    read -r _ seconds received < <(grep '^closed' "$work/stranger$i.log")
    [ "$received" = 0 ] || fail "ichi sent the stranger at ${strangers[$i]} $received bytes"
    awk -v s="$seconds" 'BEGIN { exit !(s <= 8) }' || fail "ichi closed the stranger at ${strangers[$i]} only after $seconds s"
    lines=$(grep -F "${strangers[$i]}" "$work/ichi.log" || true)
    { [ "$(wc -l <<<"$lines")" = 1 ] && grep -q 'closed' <<<"$lines"; } ||
        fail "ichi's log does not say once that it closed the stranger at ${strangers[$i]}: $lines"
    closed_after+=("$seconds s")
done
ok "strangers on ichi's home network that dial its talk port first are turned away, each with one log line (closed after ${closed_after[*]})"

# say WHO LINE: writes the line into the showing talk page and sends it.
say() {
    atspi write 'ふぁみりー' '発言' "$2" || fail "$1 cannot write a line"
    atspi press 'ふぁみりー' '送信' || fail "$1 cannot send a line"
}
# heard WHO LINE: a balloon of the talk icon showed LINE from WHO; the mascots run on --dir
# profiles, whose balloons' titles end with the profile's name in brackets.
heard() { grep -F "\"$2\"" "$E2E_NOTIFICATIONS" | grep -qF "\"$1 ("; }
say ichi 'hello from ichi'
wait_until 10 heard ichi 'hello from ichi' || fail "futaba did not hear ichi's line"
wait_until 10 heard ichi 'ichiさんが話しかけています' || fail "futaba's talk icon did not say who talks to it"
# ichi's window goes (the talk goes on); futaba answers from its talk icon.
xdotool key Escape
wait_until 10 bash -c "! /usr/bin/python3 '$here/atspi.py' wait 'ふぁみりー' 0" || fail "ichi's talk window stays"
/usr/bin/python3 "$here/tray_menu.py" "$futaba_pid" '発言する(&S)' || fail "futaba's talk icon has no 発言する(&S)"
atspi wait 'ふぁみりー' 10 || fail "no talk page on futaba's side"
say futaba 'hello from futaba'
wait_until 10 heard futaba 'hello from futaba' || fail "ichi did not hear futaba's line"
ok "lines go both ways through the relay"

# The capture at the relay's side: the talk went through it, and no line shows in clear.
kill -INT "${pids[1]}"
wait "${pids[1]}" 2>/dev/null || true
[ "$(stat -c %s "$work/relay.pcap")" -gt 4096 ] || fail "the capture at the relay holds nothing"
# What crosses in clear is seen in the capture: the family link's own frames.
grep -a -q -F '#DSPNAME#ichi' "$work/relay.pcap" || fail "the capture does not show what crosses in clear"
if grep -a -q -F 'hello from' "$work/relay.pcap"; then fail "a talk line crossed the relay in clear"; fi
ok "the capture at the relay holds no talk line in clear"

# A member that speaks only the original talk, on the internet, asks ichi: ichi dials it
# straight through its router, and the talk is the plain one, which ichi's side says.
atspi press 'ふぁみりー' '切断(D)' || fail "futaba cannot end the talk"
wait_until 10 grep -q 'relayed talk between .* ended' "$work/relay.log" || fail "the relay did not see the talk end"
ip netns exec "$internet" /usr/bin/python3 "$here/plain_peer.py" 198.51.100.1 ichi 'plain hello' >"$work/plain.log" 2>&1 ||
    fail "the plain member's talk with ichi did not stand"
wait_until 10 grep -q 'talking with plain - 直接・暗号化されていません' "$work/ichi.log" ||
    fail "ichi's side does not say that the talk runs directly and in clear"
wait_until 10 heard plain 'plain hello' || fail "ichi did not hear the plain member's line"
ok "a member that speaks only the original talk still gets the direct, plain talk"
