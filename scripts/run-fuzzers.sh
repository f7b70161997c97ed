#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each on its seed corpus for SECONDS
# (default 30), all at once. New inputs go to a scratch folder, not into the tree.
# Exits non-zero when a target finds a fault; its crash input is left in build/fuzz/findings.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
seconds=${1:-30}

build="$kiroru_root/build/fuzz"
KIRORU_BUILD_TARGET=fuzzers build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DKIRORU_FUZZ=ON -DKIRORU_TESTS=OFF
findings="$build/findings"
mkdir -p "$findings"

pids=() names=()
for target in "$build"/fuzz/fuzz_*; do
    name=${target##*/fuzz_}
    scratch=$(mktemp -d)
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$findings/$name-" "$scratch" "$kiroru_root/tests/fuzz/corpus/$name" \
        >"$findings/$name.log" 2>&1 &
    pids+=($!) names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$findings/${names[$i]}.log" | grep -o '[0-9]*$' || true)
        echo "fuzz ${names[$i]}: no finding in ${seconds}s (${runs:-?} runs)"
    else
        echo "fuzz ${names[$i]}: FAULT, see $findings/${names[$i]}.log" >&2
        tail -40 "$findings/${names[$i]}.log" >&2
        failed=1
    fi
done
exit $failed
