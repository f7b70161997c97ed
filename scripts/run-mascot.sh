#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up everything, builds the mascot and starts it. Arguments go to the program.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# shellcheck disable=SC2086
ensure_packages $KIRORU_PACKAGES

build="$kiroru_root/build/release"
build_tree "$build" -DCMAKE_BUILD_TYPE=Release -DKIRORU_TESTS=OFF
exec "$build/stage/kiroru" "$@"
