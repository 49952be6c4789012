# Sourced by the demo scripts: the start and the vardex run they share.
# Expects $root (the source tree).
#
#   demo_build [TARGET...]    checks for root, installs what is needed and
#                             builds the targets (everything when none),
#                             one demo at a time per build directory; sets
#                             $bin (build/bin)
#   demo_workdir NAME [DIR]   sets $work to DIR, or to a new directory
#                             /tmp/NAME-XXXXXX; a DIR that holds anything
#                             is refused unless a demo made it
#   demo_run LOG COMMAND...   runs COMMAND (vardex) in a session of its own,
#                             its standard error in LOG; an interrupt, TERM
#                             or HUP is passed on to it once and waited
#                             for; sets $demo_status to its exit code and
#                             $demo_signal to the signal passed on, if any

# Marks a work directory as a demo's: a later run may empty it.
demo_marker=.vardex-demo

demo_build() {
  jobs=$(nproc 2>/dev/null || echo 2)
  if [ "$(id -u)" != 0 ]; then
    echo "demo: run as root (it installs packages and starts sshd for a throwaway user)" >&2
    exit 1
  fi
  "$root/scripts/install-deps"
  demo_serialised demo_cmake "$@"
  bin=$root/build/bin
}

demo_cmake() {
  cmake -S "$root" -B "$root/build" >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build "$root/build" -j"$jobs" --target "$@"
  else
    cmake --build "$root/build" -j"$jobs"
  fi
}

# Runs COMMAND holding the lock of build/: two demos started together would
# otherwise build into it at once and break each other's build.
demo_serialised() {
  mkdir -p "$root/build"
  exec 8>>"$root/build/.demo-build.lock"
  if ! flock -n 8; then
    echo "demo: waiting for another demo's build in $root/build" >&2
    flock 8
  fi
  demo_rc=0
  "$@" 8>&- || demo_rc=$?
  exec 8>&-
  return "$demo_rc"
}

demo_workdir() {
  if [ -z "${2:-}" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
    # The guests' user reads what the demo hands it from here.
    chmod 755 "$work"
  else
    work=$2
    if [ -e "$work" ] && [ ! -d "$work" ]; then
      echo "demo: $work is not a directory" >&2
      exit 1
    fi
    if [ -d "$work" ] && [ -n "$(ls -A "$work")" ]; then
      if [ ! -f "$work/$demo_marker" ]; then
        echo "demo: $work is not empty and no demo made it; give a new or an empty directory" >&2
        exit 1
      fi
      # An earlier demo's results: emptied, the directory itself stays.
      find "$(cd "$work" && pwd -P)" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
    fi
    mkdir -p "$work"
  fi
  work=$(cd "$work" && pwd)
  : >"$work/$demo_marker"
}

demo_pass_on() {
  if [ -z "$demo_signal" ]; then
    demo_signal=$1
    kill -"$1" "$demo_pid" 2>/dev/null || true
  fi
}

demo_run() {
  demo_log=$1
  shift
  demo_signal=
  # The signal of a closed terminal or a kill of the demo's job reaches
  # only this shell: vardex gets it once from here, and the stand-ins,
  # also in sessions of their own, stay until vardex has cleaned up (it
  # holds what keeps them, should this shell go first).
  trap 'demo_pass_on INT' INT
  trap 'demo_pass_on TERM' TERM
  trap 'demo_pass_on HUP' HUP
  setsid "$@" 2>"$demo_log" &
  demo_pid=$!
  while :; do
    demo_status=0
    wait "$demo_pid" || demo_status=$?
    # A trapped signal ends the wait early; vardex still runs then.
    kill -0 "$demo_pid" 2>/dev/null || break
  done
  # From here a signal ends the demo through its clean-up on exit.
  trap 'exit 1' INT TERM HUP
}
