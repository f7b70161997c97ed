#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages build/deb/kiroru_VERSION_ARCH.deb, the mascot, and
# build/deb/kiroru-familyd_VERSION_ARCH.deb, the relay (install one with
# `sudo apt install ./build/deb/kiroru_*.deb`), and prints their paths, the mascot's first.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# shellcheck disable=SC2086
ensure_packages $KIRORU_PACKAGES $KIRORU_DEB_PACKAGES

build="$kiroru_root/build/deb"
# Debian's hardening flags, as a package built by Debian's own tools gets them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    build_tree "$build" -DCMAKE_BUILD_TYPE=Release -DKIRORU_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >&2
rm -f "$build"/kiroru_*.deb "$build"/kiroru-familyd_*.deb
(cd "$build" && cpack -G DEB >&2)
ls "$build"/kiroru_*.deb
ls "$build"/kiroru-familyd_*.deb
