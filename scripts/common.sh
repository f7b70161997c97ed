# SPDX-License-Identifier: MIT
# Shared by the setup scripts: install missing Debian packages, build the project.
# shellcheck shell=bash

# Packages for building and running the mascot.
KIRORU_PACKAGES="cmake ninja-build g++ pkgconf qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev libssl-dev
 libsodium-dev librsvg2-bin qt6-wayland qt6-translations-l10n fonts-noto-cjk fonts-ipafont-gothic dbus python3"
# Packages that making the Debian package needs (dpkg-shlibdeps).
KIRORU_DEB_PACKAGES="dpkg-dev file"
# Packages the test of the installed program needs: its checks and its headless desktop.
KIRORU_E2E_PACKAGES="$KIRORU_DEB_PACKAGES lintian appstream desktop-file-utils xvfb xdotool xfce4-panel man-db
 dbus-bin python3-dbus python3-gi at-spi2-core gir1.2-atspi-2.0 weston ibus ibus-anthy iproute2 nftables tcpdump systemd"
# Packages the tests, the sanitizer build, the fuzzers and the benchmarks need as well.
KIRORU_TEST_PACKAGES="$KIRORU_PACKAGES $KIRORU_E2E_PACKAGES libglib2.0-bin clang libclang-rt-14-dev libbenchmark-dev openssl curl stunnel4"

kiroru_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# ensure_packages PKG...: installs what is missing (as root), or says how and stops.
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Some packages are missing. Install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing ${missing[*]}" >&2
    # Another install running on the machine is waited for, not failed on.
    apt-get -o DPkg::Lock::Timeout=900 update
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
}

# How many jobs a build and a test run use: KIRORU_JOBS, else every processor.
kiroru_jobs=${KIRORU_JOBS:-$(nproc)}

# build_tree DIR CMAKE-ARGS...: configures and builds the project into DIR
# (only the target KIRORU_BUILD_TARGET when that is set).
build_tree() {
    local dir=$1
    shift
    cmake -S "$kiroru_root" -B "$dir" -G Ninja "$@"
    cmake --build "$dir" --parallel "$kiroru_jobs" ${KIRORU_BUILD_TARGET:+--target "$KIRORU_BUILD_TARGET"}
}
