# Shell helpers around vardex-test-standins, sourced by the four-builder
# demo and its benchmark. They expect $root (the source tree), $bin
# (build/bin) and $work (a fresh directory) to be set. The stand-ins live
# as long as descriptor 9 of the caller (or of a child that inherits it) is
# open.
#
#   standins_start        starts the stand-ins; $work/template.json is the
#                         example with them in place, $work/standins.env
#                         the environment of a vardex run
#   standins_vardex DIR ARGS...   runs vardex ARGS in DIR with that environment
#   standins_exec DIR PROGRAM ARGS...   the same for any program
#   standins_inventory    prints what the stand-ins hold, as JSON
#   standins_stop         stops every stand-in (also on exit)

standins_start() {
  mkfifo "$work/standins.in"
  # A session of their own: a signal to the caller's process group (a
  # closed terminal) leaves them for vardex's clean-up.
  (cd "$root" && exec setsid "$bin/vardex-test-standins" "$root/examples/all.json" "$work/template.json") \
    <"$work/standins.in" >"$work/standins.out" 2>"$work/standins.err" &
  standins_pid=$!
  # The stand-ins live as long as this descriptor stays open.
  exec 9>"$work/standins.in"
  trap standins_stop EXIT
  for _ in $(seq 300); do
    grep -q '^ready$' "$work/standins.out" 2>/dev/null && break
    kill -0 "$standins_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^ready$' "$work/standins.out"; then
    echo "the stand-ins did not start:" >&2
    cat "$work/standins.err" >&2
    exit 1
  fi
  grep '=' "$work/standins.out" >"$work/standins.env"
}

standins_vardex() {
  standins_dir=$1
  shift
  standins_exec "$standins_dir" "$bin/vardex" "$@"
}


standins_exec() {
  (
    exec 9>&-
    while IFS= read -r line; do export "$line"; done <"$work/standins.env"
    export VARDEX_CACHE_DIR="$work/cache"
    cd "$1"
    shift
    exec "$@"
  )
}

standins_inventory() {
  before=$(grep -c '^inventory ' "$work/standins.out" || true)
  echo inventory >&9
  for _ in $(seq 100); do
    [ "$(grep -c '^inventory ' "$work/standins.out" || true)" -gt "$before" ] && break
    sleep 0.1
  done
  grep '^inventory ' "$work/standins.out" | tail -n 1 | cut -c11-
}

standins_stop() {
  if [ -n "${standins_pid:-}" ]; then
    exec 9>&-
    wait "$standins_pid" 2>/dev/null || true
    standins_pid=
  fi
}
