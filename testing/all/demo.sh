#!/bin/sh
# The four-builder demo: installs what is needed, builds, starts every
# stand-in (VBoxManage, the Fusion tools with Xvnc, the EC2 and DigitalOcean
# stand-ins, the download sites, an sshd as each guest) and runs
# `vardex build` on examples/all.json, the four builds in parallel. Needs
# root: every guest is an sshd with a login for a throwaway user that this
# creates.
#
#   testing/all/demo.sh [WORK_DIR]
#
# WORK_DIR must be new, empty or one an earlier demo made (it is emptied
# then); without it the demo makes a new /tmp/vardex-demo-XXXXXX.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)

. "$root/testing/demo_build.sh"
demo_workdir vardex-demo "${1:-}"
demo_build vardex build-command shell-provisioner virtualbox-builder vmware-builder amazon-ebs-builder \
  digitalocean-builder vardex-test-sshd vardex-test-standins

. "$root/testing/all/standins.sh"
standins_start

# The builds' lines here; the diagnostic log of the host and plugins in a file.
cd "$work"
while IFS= read -r line; do export "$line"; done <"$work/standins.env"
export VARDEX_CACHE_DIR="$work/cache"
demo_run "$work/vardex.log" "$bin/vardex" build template.json
status=$demo_status
# Interrupted: vardex has cleaned up; the stand-ins go now.
[ -z "$demo_signal" ] || exit "$status"

# Where each artifact is: two output directories, an image and a snapshot
# held by the cloud stand-ins (they go when this script ends).
standins_inventory | WORK="$work" /usr/bin/python3 -c '
import json, os, sys
inv = json.load(sys.stdin)
work = os.environ["WORK"]
print()
print("the diagnostic log is %s/vardex.log" % work)
for name in ("virtualbox", "vmware"):
    d = os.path.join(work, "output-" + name)
    if os.path.isdir(d):
        print("%s: the machine is in %s/ (%s)" % (name, d, ", ".join(sorted(os.listdir(d)))))
for image in inv["amazon-ebs"]["images"]:
    print("amazon-ebs: image %s (%s, %s) in the EC2 stand-in" % (image["id"], image["name"], image["state"]))
for snap in inv["digitalocean"]["snapshots"]:
    print("digitalocean: snapshot %s (id %s) in the DigitalOcean stand-in" % (snap["name"], snap["id"]))
'
exit "$status"
