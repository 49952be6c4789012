#!/bin/sh
# The four-builder template against the stand-ins: the wall time of one run
# of all four builds against the slowest run of one build of the same
# template (-only=NAME), and the peak resident memory of the host and of
# each plugin program (the largest of its processes) in the four-build run.
# Needs root (the guests' sshd user) and a build with the programs.
#
#   bench/all/run.sh [BUILD_DIR] [ROUNDS]     (default build, 1)
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-1}
bin=$build/bin
for exe in vardex build-command shell-provisioner virtualbox-builder vmware-builder amazon-ebs-builder \
  digitalocean-builder vardex-test-standins vardex-test-sshd; do
  [ -x "$bin/$exe" ] || { echo "build first: $bin/$exe is missing" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: run scripts/install-deps" >&2; exit 1; }

work=$(mktemp -d /tmp/vardex-bench-all-XXXXXX)
chmod 755 "$work"
. "$root/testing/all/standins.sh"
cleanup() {
  standins_stop
  rm -rf "$work"
}
trap cleanup EXIT
standins_start
# standins_start sets its own trap; the work directory must go too.
trap cleanup EXIT

mem=$work/mem
mkdir "$mem"
# The plugins' peaks: every 50 ms the high-water mark (VmHWM) of each
# process started from $bin, the largest per program (the host kills the
# command plugin, so no exit report can be had from it).
sample() {
  /usr/bin/python3 - "$bin" "$mem/stop" "$mem/plugins" <<'PY'
import os, sys, time
bindir, stop, out = os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3]
peak, pids = {}, {}
while not os.path.exists(stop):
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
            if os.path.dirname(exe) != bindir:
                continue
            with open("/proc/%s/status" % pid) as f:
                hwm = [int(l.split()[1]) for l in f if l.startswith("VmHWM:")]
        except OSError:
            continue
        name = os.path.basename(exe)
        if hwm:
            peak[name] = max(peak.get(name, 0), hwm[0])
            pids.setdefault(name, set()).add(pid)
    time.sleep(0.05)
with open(out, "w") as f:
    for name in sorted(peak):
        f.write("%s %d %d\n" % (name, peak[name], len(pids[name])))
PY
}

now() { date +%s.%N; }
# run NAME ARGS...: one vardex build in a fresh directory, its host under
# time; prints the seconds it took.
run() {
  name=$1
  shift
  dir=$work/run-$name
  rm -rf "$dir"
  mkdir "$dir"
  cp "$work/template.json" "$dir/"
  start=$(now)
  if ! standins_exec "$dir" /usr/bin/time -f %M -o "$mem/vardex" "$bin/vardex" build "$@" template.json \
    >"$dir/out.txt" 2>"$dir/err.txt"; then
    echo "the $name run failed:" >&2
    tail -n 30 "$dir/out.txt" >&2
    exit 1
  fi
  echo "$(now) - $start" | bc
}
# peak FILE: the largest figure in a memory file, in MiB.
peak() { sort -n "$1" | grep -E '^[0-9]+$' | tail -n 1 | awk '{ printf "%.1f", $1 / 1024 }'; }

singles="virtualbox vmware amazon-ebs digitalocean"
best() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
all_best=
for round in $(seq "$rounds"); do
  rm -f "$mem"/*
  if [ "$round" = 1 ]; then
    sample &
    sampler=$!
  fi
  t=$(run all)
  all_best=$(best "$all_best" "$t")
  echo "round $round: all four builds ${t}s"
  if [ "$round" = 1 ]; then
    touch "$mem/stop"
    wait "$sampler"
    echo "peak resident memory of the four-build run (MiB):"
    printf '  %-22s %s (exact, from time)\n' vardex "$(peak "$mem/vardex")"
    while read -r p kib n; do
      case $p in vardex | vardex-test-*) continue ;; esac
      printf '  %-22s %s (largest of %s processes)\n' "$p" "$(echo "scale=1; $kib / 1024" | bc)" "$n"
    done <"$mem/plugins"
  fi
  for b in $singles; do
    t=$(run "$b" "-only=$b")
    eval "cur=\${single_$(echo "$b" | tr - _):-}"
    eval "single_$(echo "$b" | tr - _)=$(best "$cur" "$t")"
    echo "round $round: $b alone ${t}s"
  done
done

slowest=
slowest_name=
sum=0
for b in $singles; do
  eval "t=\$single_$(echo "$b" | tr - _)"
  sum=$(echo "$sum + $t" | bc)
  if [ -z "$slowest" ] || [ "$(echo "$t > $slowest" | bc)" = 1 ]; then
    slowest=$t
    slowest_name=$b
  fi
done
echo
echo "best of $rounds: all four builds ${all_best}s; slowest single build $slowest_name ${slowest}s" \
  "(ratio $(echo "scale=2; $all_best / $slowest" | bc)); the four alone one after the other ${sum}s"
