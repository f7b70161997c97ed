#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up everything and runs every test: the normal build with warnings as errors,
# the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, a short run
# of every fuzz target on its corpus, and the installed Debian package on a headless desktop.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# shellcheck disable=SC2086
ensure_packages $KIRORU_TEST_PACKAGES

build="$kiroru_root/build/test"
build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIRORU_WERROR=ON -DKIRORU_BENCH=ON
ctest --test-dir "$build" --output-on-failure --parallel "$kiroru_jobs"

sanitized="$kiroru_root/build/sanitize"
build_tree "$sanitized" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIRORU_WERROR=ON -DKIRORU_SANITIZE=ON
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$sanitized" --output-on-failure --parallel "$kiroru_jobs"

bash "$kiroru_root/scripts/run-fuzzers.sh" "${KIRORU_FUZZ_SECONDS:-30}"

bash "$kiroru_root/tests/e2e/run.sh"
