#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed program: builds the Debian packages, checks them and the desktop files with
# Debian's tools, installs the relay's alone (relay-package.sh), then the mascot's with apt,
# and runs installed-mascot.sh on this folder's own headless desktop (desktop.sh). As root
# (CI) it installs into this machine; as another user, or with KIRORU_E2E_SCRATCH=1
# (several checkouts testing on one machine at once), into a scratch root.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/common.sh"
# shellcheck disable=SC2086
ensure_packages $KIRORU_E2E_PACKAGES

debs=$(bash "$kiroru_root/scripts/build-deb.sh")
deb=$(sed -n 1p <<<"$debs")
relay_deb=$(sed -n 2p <<<"$debs")
lintian --fail-on error "$deb" "$relay_deb"
bash "$here/relay-package.sh" "$relay_deb"
appstreamcli validate --no-net "$kiroru_root/data/jp.tiko.kiroru.metainfo.xml"
desktop-file-validate "$kiroru_root/data/jp.tiko.kiroru.desktop"

# The mascot on X11 with a StatusNotifier tray, typing Japanese through IBus there, and under Wayland.
desktops() {
    bash "$here/desktop.sh" -- bash "$here/installed-mascot.sh"
    bash "$here/desktop.sh" -- bash "$here/installed-mascot.sh" ibus
    bash "$here/desktop.sh" --wayland -- bash "$here/installed-mascot.sh" wayland
    bash "$here/desktop.sh" -- bash "$here/first-hour.sh"
    # Network namespaces of its own need root.
    if [ "$(id -u)" -eq 0 ]; then
        bash "$here/desktop.sh" -- bash "$here/two-homes.sh"
    else
        echo "e2e: two-homes.sh needs root for its network namespaces: not run"
    fi
}

if [ "$(id -u)" -eq 0 ] && [ "${KIRORU_E2E_SCRATCH:-0}" != 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall --no-install-recommends "$deb"
    desktops
else
    # Without root the packages are unpacked into a scratch root (the relay's too, which
    # two-homes.sh runs beside the mascot); the program finds its defaults from its own
    # folder there.
    root=$(mktemp -d)
    trap 'rm -rf "$root"' EXIT
    dpkg-deb -x "$deb" "$root"
    dpkg-deb -x "$relay_deb" "$root"
    export KIRORU="$root/usr/bin/kiroru" KIRORU_MESSAGES="$root/usr/share/kiroru/Msg.txt" KIRORU_SHARE="$root/usr/share"
    desktops
fi
