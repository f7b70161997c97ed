#!/usr/bin/env bash
# Sets up everything and runs every test: the normal build with warnings as errors.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# shellcheck disable=SC2086
ensure_packages $KIRORU_TEST_PACKAGES

build="$kiroru_root/build/test"
build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIRORU_WERROR=ON -DKIRORU_BENCH=ON
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
