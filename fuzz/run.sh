#!/bin/sh
# Runs every fuzz target in a build directory for a bounded time each.
# Usage: fuzz/run.sh BUILD_DIR [SECONDS]
# New inputs go to BUILD_DIR/fuzz-corpus/<target>, so the committed seeds stay as
# they are; a crash leaves its input in BUILD_DIR/fuzz-artifacts/.
set -eu
cd "$(dirname "$0")/.."
build=$1
seconds=${2:-60}
status=0
mkdir -p "$build/fuzz-artifacts"
for seeds in fuzz/corpus/*/; do
    target=$(basename "$seeds")
    binary="$build/fuzz/$target"
    if [ ! -x "$binary" ]; then
        echo "fuzz: $target not built, skipped" >&2
        continue
    fi
    mkdir -p "$build/fuzz-corpus/$target"
    echo "fuzz: $target for ${seconds}s"
    if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
        -max_len=65536 -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-artifacts/$target-" \
        "$build/fuzz-corpus/$target" "$seeds" >"$build/fuzz-artifacts/$target.log" 2>&1; then
        echo "fuzz: $target FAILED; see $build/fuzz-artifacts/$target.log" >&2
        tail -n 60 "$build/fuzz-artifacts/$target.log" >&2
        status=1
    else
        grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$build/fuzz-artifacts/$target.log" | tail -n 2 || true
    fi
done
exit $status
