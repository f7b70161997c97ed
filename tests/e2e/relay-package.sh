#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The relay's package installed alone, as on a server without a desktop: nothing of a
# desktop in what it needs or loads, its files where the guide says, its unit valid, and
# the relay it holds serving on a port of 127.0.0.1. Argument: the package file. As root
# (CI) it installs it with apt; with KIRORU_E2E_SCRATCH=1 or as another user it unpacks it
# into a scratch root.
set -euo pipefail
deb=$1
log=$(mktemp)
root=""
trap 'rm -f "$log"; [ -z "$root" ] || rm -rf "$root"' EXIT

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
show_logs() { cat "$log"; }

if [ "$(id -u)" -eq 0 ] && [ "${KIRORU_E2E_SCRATCH:-0}" != 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall --no-install-recommends "$deb"
    depends=$(dpkg-query -W -f='${Depends}' kiroru-familyd)
else
    root=$(mktemp -d)
    dpkg-deb -x "$deb" "$root"
    depends=$(dpkg-deb -f "$deb" Depends)
fi
familyd="$root/usr/bin/kiroru-familyd"
unit="$root/usr/lib/systemd/system/kiroru-familyd.service"

# Qt's GUI and widgets, D-Bus, X11 and the GL stack are a desktop's.
echo "$depends" | grep -Eq 'libqt6(gui|widgets|dbus|opengl)|libx11|libxcb|libegl|libgl1|libglx|libopengl|libdbus-1|libwayland' &&
    fail "the relay's package depends on a desktop's library: $depends"
ok "kiroru-familyd depends on no desktop library ($depends)"
libraries=$(ldd "$familyd")
echo "$libraries" | grep -Eq 'libQt6(Gui|Widgets|DBus|OpenGL)\.|libX11|libxcb|libEGL|libGLX?\.|libOpenGL|libdbus-1|libwayland' &&
    fail "kiroru-familyd loads a desktop's library: $libraries"
echo "$libraries" | grep -q 'libssl' || fail "kiroru-familyd does not load OpenSSL: $libraries"
ok "kiroru-familyd loads no Qt GUI, D-Bus or X11 library"

for file in "$unit" "$root/etc/default/kiroru-familyd" "$root/usr/share/man/man1/kiroru-familyd.1.gz" \
    "$root/usr/share/doc/kiroru-familyd/family-server.md" "$root/usr/share/doc/kiroru-familyd/family-server.ja.md" \
    "$root/usr/share/doc/kiroru-familyd/copyright"; do
    [ -f "$file" ] || fail "the package has no $file"
done
grep -q '^LoadCredential=kiroru-familyd.key$' "$unit" || fail "the unit passes no key as a credential"
ok "the unit, its defaults, the manual page and both guides are installed"
# The guide names the files the package installs, and links only guides that are installed.
for path in /usr/lib/systemd/system/kiroru-familyd.service /etc/default/kiroru-familyd /usr/share/doc/kiroru-familyd/; do
    grep -q "$path" "$root/usr/share/doc/kiroru-familyd/family-server.md" || fail "the guide does not name $path"
done
grep -q 'build/' "$root/usr/share/doc/kiroru-familyd/family-server.md" && fail "the guide names a build folder"
for guide in family-server.md family-server.ja.md; do
    for target in $(grep -o '](\([a-z.-]*\.md\))' "$root/usr/share/doc/kiroru-familyd/$guide" | tr -d '()]'); do
        [ -f "$root/usr/share/doc/kiroru-familyd/$target" ] || fail "$guide links $target, which is not installed"
    done
done
ok "the guide names the installed paths and links only installed guides"

# In a scratch root the unit is checked beside this machine's units, naming the unpacked program.
checked="$unit"
if [ -n "$root" ]; then
    checked="$root/kiroru-familyd.service"
    sed "s|/usr/bin/kiroru-familyd|$familyd|" "$unit" >"$checked"
fi
systemd-analyze verify "$checked" >"$log" 2>&1 || fail "systemd-analyze verify finds fault with the unit"
[ -s "$log" ] && fail "systemd-analyze verify warns about the unit"
ok "systemd-analyze verify passes the unit"

"$familyd" --port 0 >"$log" 2>&1 &
relay=$!
wait_until 10 grep -q 'listening on 127.0.0.1:' "$log" || fail "the installed relay does not start"
kill -TERM "$relay"
exit_status "$relay" 10 || fail "the installed relay does not end on SIGTERM"
ok "the installed relay listens and ends on SIGTERM"
echo "e2e: $passed passed"
