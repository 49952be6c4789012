# Sourced by the demo scripts: the start they share. Expects $root (the
# source tree); sets $bin (build/bin).
#
#   demo_build [TARGET...]    checks for root, installs what is needed and
#                             builds the targets (everything when none)

demo_build() {
  jobs=$(nproc 2>/dev/null || echo 2)
  if [ "$(id -u)" != 0 ]; then
    echo "demo: run as root (it installs packages and starts sshd for a throwaway user)" >&2
    exit 1
  fi
  "$root/scripts/install-deps"
  cmake -S "$root" -B "$root/build" >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build "$root/build" -j"$jobs" --target "$@"
  else
    cmake --build "$root/build" -j"$jobs"
  fi
  bin=$root/build/bin
}
