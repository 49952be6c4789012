#!/bin/sh
# The VirtualBox demo: installs what is needed, builds, starts the stand-ins
# (VBoxManage, a real sshd as the guest, the download sites) and runs
# `vardex build` on examples/virtualbox.json. Needs root: the guest is an
# sshd with password login for a throwaway user that this creates.
#
#   testing/vboxmanage/demo.sh [WORK_DIR]
#
# WORK_DIR must be new, empty or one an earlier demo made (it is emptied
# then); without it the demo makes a new /tmp/vardex-virtualbox-demo-XXXXXX.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)

. "$root/testing/demo_build.sh"
demo_workdir vardex-virtualbox-demo "${1:-}"
demo_build

mkdir -p "$work/standin"
# sites.env and template.json hold the guest's password: owner only.
mask=$(umask)
umask 077

# The download sites live as long as their standard input stays open.
mkfifo "$work/sites.in"
# A session of their own: a signal to the demo's process group leaves them
# for vardex's clean-up.
setsid "$bin/vardex-vbox-sites" <"$work/sites.in" >"$work/sites.env" &
sites=$!
exec 3>"$work/sites.in"
home=
stop() {
  exec 3>&-
  wait "$sites" 2>/dev/null || true
  if [ -n "$home" ]; then rm -f "$home/.vbox_version" "$home/VBoxGuestAdditions.iso"; fi
}
trap stop EXIT
for _ in $(seq 100); do
  grep -q '^SSH_PASSWORD=' "$work/sites.env" 2>/dev/null && break
  sleep 0.1
done
grep -q '^SSH_PASSWORD=' "$work/sites.env" || { echo "demo: the download sites did not start" >&2; exit 1; }
setting() { sed -n "s/^$1=//p" "$work/sites.env"; }

# The build uploads the guest additions and the version file into the guest
# user's home, which the tests use too (they lock it likewise); both go
# when the demo ends.
home=$(getent passwd "$(setting SSH_USERNAME)" | cut -d: -f6)
exec 4<"$home"
flock -w 600 4 || { echo "demo: $home stays locked" >&2; exit 1; }
rm -f "$home/.vbox_version" "$home/VBoxGuestAdditions.iso"

# The guest is a local account that every demo run shares: each run uploads
# its scripts into a directory of its own.
guest_dir=$(mktemp -d "$work/guest-scripts-XXXXXX")
chown "$(setting SSH_USERNAME)" "$guest_dir"

# The example with the stand-ins in place of the real ISO, guest and power switch.
ISO_URL=$(setting ISO_URL) ISO_MD5=$(setting ISO_MD5) SSH_USERNAME=$(setting SSH_USERNAME) \
SSH_PASSWORD=$(setting SSH_PASSWORD) HALT="$work/standin/guest/halt" ROOT="$root" GUEST_DIR="$guest_dir" \
/usr/bin/python3 - "$root/examples/virtualbox.json" "$work/template.json" <<'PY'
import json, os, sys
t = json.load(open(sys.argv[1]))
b = t["builders"][0]
b.update(iso_url=os.environ["ISO_URL"], iso_md5=os.environ["ISO_MD5"],
         ssh_username=os.environ["SSH_USERNAME"], ssh_password=os.environ["SSH_PASSWORD"],
         shutdown_command="touch " + os.environ["HALT"])
for p in t["provisioners"]:
    p["remote_path"] = os.path.join(os.environ["GUEST_DIR"], "script.sh")
    if "script" in p:
        p["script"] = os.path.join(os.environ["ROOT"], p["script"])
json.dump(t, open(sys.argv[2], "w"), indent=2)
PY

umask "$mask"
cd "$work"
# The build's lines here; the diagnostic log of the host and plugins in a file.
demo_run "$work/vardex.log" env PATH="$root/testing/vboxmanage:$bin:$PATH" \
  VBOXMANAGE_STANDIN_DIR="$work/standin" \
  VARDEX_VIRTUALBOX_DOWNLOAD_URL="$(setting VARDEX_VIRTUALBOX_DOWNLOAD_URL)" \
  SSL_CERT_FILE="$(setting SSL_CERT_FILE)" \
  VARDEX_CACHE_DIR="$work/cache" \
  "$bin/vardex" build template.json
# Interrupted: vardex has cleaned up; the download sites go now.
[ -z "$demo_signal" ] || exit "$demo_status"
echo
echo "The diagnostic log is $work/vardex.log."
[ "$demo_status" = 0 ] || exit "$demo_status"

box=$(ls "$work"/*.box)
echo "The box is at $box ($(stat -c %s "$box") bytes); the exported machine is in $work/output-virtualbox/."
