"""Shared state of the stand-in Fusion tools (vmrun, vmware-vdiskmanager,
ifconfig) and the stand-in guest.

State lives in the directory named by FUSION_STANDIN_DIR:
  calls.log        every call, one JSON list [tool, args...] per line
  fail             optional: lines "TOOL [WORD...]"; a call of TOOL that has
                   every WORD among its arguments fails with exit status 1
  ssh_port         the port the guest's sshd listens on once booted
  guest/           world-writable; a guest command that creates guest/halt
                   makes the guest power the machine off
  machines/ID/     one machine (ID from its VMX path): vmx (the path),
                   guest.pid, xvnc.log, sshd/ while sshd runs, ready
The DHCP leases go to VARDEX_FUSION_LEASE_DIR/vmnet-dhcpd-vmnet8.leases.
"""
import fcntl
import hashlib
import json
import os
import signal
import sys

STATE = os.environ.get("FUSION_STANDIN_DIR", "")


def path(*parts):
    return os.path.join(STATE, *parts)


def fail(tool, message, status=1):
    sys.stderr.write("%s: %s\n" % (tool, message))
    sys.exit(status)


def machine_dir(vmx):
    return path("machines", hashlib.sha256(os.path.abspath(vmx).encode()).hexdigest()[:16])


def alive(pid):
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def read_int(p):
    try:
        with open(p) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 0


def begin(tool):
    """Records the call and applies injected failures; returns the args."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if not STATE:
        fail(tool, "stand-in: FUSION_STANDIN_DIR is not set")
    args = sys.argv[1:]
    os.makedirs(STATE, exist_ok=True)
    with open(path("lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(path("calls.log"), "a") as log:
            log.write(json.dumps([tool] + args) + "\n")
    try:
        with open(path("fail")) as f:
            rules = [line.split() for line in f if line.strip()]
    except FileNotFoundError:
        rules = []
    for words in rules:
        if words[0] == tool and all(w in args for w in words[1:]):
            fail(tool, "injected failure of %s" % " ".join(words))
    return args
