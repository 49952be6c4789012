#!/usr/bin/env bash
# Packs a 1 GiB disk-like file into a box and compares time and size with
# tar | gzip -6 and tar | pigz -6 on the same input.
# Usage: bench/box/run.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
build=${1:-build}
size_mib=${2:-1024}
pack="$build/bench/box/pack_box"
[ -x "$pack" ] || { echo "build first: cmake --build $build --target pack_box" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
# Mixed compressible data: text, zero runs and noise.
/usr/bin/python3 - "$work/in/disk.img" "$size_mib" <<'PY'
import os, random, sys
path, mib = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(2000)]
chunk = bytearray()
while len(chunk) < 8 << 20:
    k = rnd.random()
    if k < 0.45:
        chunk += b" ".join(rnd.choice(words) for _ in range(200)) + b"\n"
    elif k < 0.75:
        chunk += bytes(rnd.randint(512, 8192))
    else:
        chunk += os.urandom(rnd.randint(256, 4096))
chunk = bytes(chunk[: 8 << 20])
with open(path, "wb") as f:
    for i in range(mib // 8):
        f.write(chunk[i % 7 * 1024:] + chunk[: i % 7 * 1024])
PY
sync
t() { local s e; s=$(date +%s.%N); "$@"; e=$(date +%s.%N); echo "$e - $s" | bc; }
box_t=$(t "$pack" "$work/out.box" "$work/in" 2>/dev/null)
gzip_t=$(t sh -c "tar -C '$work/in' -cf - . | gzip -6 > '$work/out.tgz'")
pigz_t=$(t sh -c "tar -C '$work/in' -cf - . | pigz -6 > '$work/out.pigz.tgz'")
gzip -t "$work/out.box"
box_s=$(stat -c %s "$work/out.box"); gzip_s=$(stat -c %s "$work/out.tgz"); pigz_s=$(stat -c %s "$work/out.pigz.tgz")
printf '%-16s %10s %14s\n' tool seconds bytes
printf '%-16s %10.2f %14d\n' box "$box_t" "$box_s" "tar|gzip -6" "$gzip_t" "$gzip_s" "tar|pigz -6" "$pigz_t" "$pigz_s"
echo "speed vs pigz: $(echo "scale=2; $pigz_t / $box_t" | bc)x   size vs gzip -6: $(echo "scale=4; $box_s / $gzip_s" | bc)"
