#!/usr/bin/env bash
# Runs every fuzz target of a -DVARDEX_FUZZ=ON build for a bounded time on a
# copy of its seed corpus, all at once; fails on any crash, leak, timeout or
# sanitizer report.
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vardex-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

one() {
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/crash" "$dir/tmp"
  cp "$here/corpus/$name/"* "$dir/corpus/"
  cd "$dir"
  TMPDIR="$dir/tmp" ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$dir/crash/" corpus >"$dir/log" 2>&1
}

names=()
pids=()
for seeds in "$here"/corpus/*/; do
  name=$(basename "$seeds")
  [ -x "$build/fuzz/fuzz_$name" ] || { echo "missing fuzz target $build/fuzz/fuzz_$name"; exit 1; }
  one "$name" &
  names+=("$name")
  pids+=($!)
done

status=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$' || true)
    echo "fuzz $name: ok, ${runs:-?} runs in ${seconds} s"
  else
    echo "fuzz $name: FAILED"
    tail -n 60 "$work/$name/log"
    for f in "$work/$name/crash/"*; do
      [ -e "$f" ] && { echo "input $(basename "$f"):"; od -A x -t x1z "$f" | head -n 20; }
    done
    status=1
  fi
done
exit $status
