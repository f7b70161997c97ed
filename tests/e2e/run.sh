#!/usr/bin/env bash
# The installed program: builds the Debian package, checks it and its desktop files with
# Debian's tools, installs it with apt, and runs installed-mascot.sh on this folder's own
# headless desktop (desktop.sh). Installing needs root, as CI is.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/common.sh"
# shellcheck disable=SC2086
ensure_packages $KIRORU_E2E_PACKAGES

deb=$(bash "$kiroru_root/scripts/build-deb.sh")
lintian --fail-on error "$deb"
appstreamcli validate --no-net "$kiroru_root/data/jp.tiko.kiroru.metainfo.xml"
desktop-file-validate "$kiroru_root/data/jp.tiko.kiroru.desktop"

if [ "$(id -u)" -ne 0 ]; then
    echo "e2e: installing $deb needs root; run the tests as root (as CI does)" >&2
    exit 1
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall --no-install-recommends "$deb"
bash "$here/desktop.sh" -- bash "$here/installed-mascot.sh"
