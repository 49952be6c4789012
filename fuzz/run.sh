#!/usr/bin/env bash
# Runs every fuzz target of a -DVARDEX_FUZZ=ON build for a bounded time on a
# copy of its seed corpus; fails on the first crash, leak or sanitizer report.
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
build=${1:?build directory}
seconds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vardex-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

status=0
for seeds in "$here"/corpus/*/; do
  name=$(basename "$seeds")
  target="$build/fuzz/fuzz_$name"
  [ -x "$target" ] || { echo "missing fuzz target $target"; exit 1; }
  mkdir -p "$work/$name/corpus" "$work/$name/crash"
  cp "$seeds"* "$work/$name/corpus/"
  start=$(date +%s)
  if (cd "$work/$name" && TMPDIR="$work/$name" \
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -print_final_stats=1 -artifact_prefix="$work/$name/crash/" corpus >"$work/$name/log" 2>&1); then
    echo "fuzz $name: ok in $(( $(date +%s) - start )) s, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$') runs"
  else
    echo "fuzz $name: FAILED"
    tail -n 60 "$work/$name/log"
    for f in "$work/$name/crash/"*; do [ -e "$f" ] && { echo "input $(basename "$f"):"; od -A x -t x1z "$f" | head -n 20; }; done
    status=1
  fi
done
exit $status
