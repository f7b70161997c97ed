#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets with clang and runs each on its seed corpus for SECONDS
# (default 30), all at once, with its dictionary NAME.dict where there is one. New inputs
# go to a scratch folder that is removed afterwards, not into the tree.
# Exits non-zero when a target finds a fault; its crash input is left in build/fuzz/findings.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
seconds=${1:-30}

build="$kiroru_root/build/fuzz"
KIRORU_BUILD_TARGET=fuzzers build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DKIRORU_FUZZ=ON -DKIRORU_TESTS=OFF
findings="$build/findings"
mkdir -p "$findings"

pids=() names=() scratches=()
# One target per seed corpus; a binary left from a renamed target is not run.
for corpus in "$kiroru_root"/tests/fuzz/corpus/*/; do
    name=$(basename "$corpus")
    target="$build/fuzz/fuzz_$name"
    scratch=$(mktemp -d)
    dict=()
    [ -f "$kiroru_root/tests/fuzz/$name.dict" ] && dict=(-dict="$kiroru_root/tests/fuzz/$name.dict")
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 "${dict[@]}" \
        -artifact_prefix="$findings/$name-" "$scratch" "$corpus" \
        >"$findings/$name.log" 2>&1 &
    pids+=($!) names+=("$name") scratches+=("$scratch")
done

failed=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$findings/${names[$i]}.log" | grep -o '[0-9]*$' || true)
        cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$findings/${names[$i]}.log" | tail -1 || true)
        echo "fuzz ${names[$i]}: no finding in ${seconds}s (${runs:-?} runs, ${cov:-no coverage line})"
    else
        echo "fuzz ${names[$i]}: FAULT, see $findings/${names[$i]}.log" >&2
        tail -40 "$findings/${names[$i]}.log" >&2
        failed=1
    fi
done
rm -rf "${scratches[@]}"
exit $failed
