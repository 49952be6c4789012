"""The stand-in guest of one machine: runs Xvnc on the machine's VNC port,
"boots" once it has been typed a line ending in Enter (read from Xvnc's
key-event log), fetching an http URL on that line into STATE/guest/ (the
guest user's home is shared by every test), then starts the sshd fixture on the port in STATE/ssh_port. It powers
off when STATE/guest/halt appears or on SIGTERM: Xvnc, sshd and it end.

    guest.py MACHINE_DIR VNC_PORT
"""
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import standin  # noqa: E402

USER = "vardex-test"
MDIR, VNC_PORT = sys.argv[1], sys.argv[2]
LOG = os.path.join(MDIR, "xvnc.log")
SSHD_DIR = os.path.join(MDIR, "sshd")
xvnc = None
stopping = False


def sshd_tool():
    tool = os.environ.get("FUSION_STANDIN_SSHD") or shutil.which("vardex-test-sshd")
    if not tool:
        tool = os.path.join(os.environ.get("VARDEX_BIN_DIR", ""), "vardex-test-sshd")
    return tool


def power_off(*_):
    global stopping
    if stopping:
        return
    stopping = True
    if os.path.isdir(SSHD_DIR):
        subprocess.run([sshd_tool(), "stop", SSHD_DIR], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(SSHD_DIR, ignore_errors=True)
    if xvnc and xvnc.poll() is None:
        xvnc.terminate()
        try:
            xvnc.wait(10)
        except subprocess.TimeoutExpired:
            xvnc.kill()
            xvnc.wait()
    try:
        os.unlink(os.path.join(MDIR, "guest.pid"))
    except FileNotFoundError:
        pass
    os._exit(0)


def start_xvnc():
    global xvnc
    base = 100 + os.getpid() % 400
    for display in range(base, base + 60):
        if os.path.exists("/tmp/.X%d-lock" % display) or os.path.exists("/tmp/.X11-unix/X%d" % display):
            continue
        log = open(LOG, "w")
        xvnc = subprocess.Popen(["Xvnc", ":%d" % display, "-SecurityTypes", "None", "-localhost",
                                 "-interface", "127.0.0.1", "-rfbport", VNC_PORT, "-nolisten", "tcp",
                                 "-desktop", "stand-in machine", "-geometry", "64x48", "-depth", "24",
                                 "-Log", "*:stderr:100"],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.time() + 20
        while time.time() < deadline and xvnc.poll() is None:
            with open(LOG) as f:
                text = f.read()
            if "Listening for VNC connections" in text and ("port %s" % VNC_PORT) in text:
                return True
            time.sleep(0.05)
        if xvnc.poll() is None:
            xvnc.kill()
            xvnc.wait()
        xvnc = None
    return False


KEY = re.compile(r"Key (pressed|released): 0x([0-9a-fA-F]+)")


def typed_line():
    """The first line typed (Enter ends it), or None while there is none."""
    with open(LOG, errors="replace") as f:
        text = f.read()
    line = ""
    for m in KEY.finditer(text):
        if m.group(1) != "pressed":
            continue
        code = int(m.group(2), 16)
        if code == 0xFF0D:
            return line
        if 0x20 <= code < 0x7F or 0xA0 <= code < 0x100:
            line += chr(code)
    return None


def boot(line):
    user = pwd.getpwnam(USER)
    m = re.search(r"http://\S+", line)
    if m:
        name = os.path.basename(m.group(0).split("?")[0]) or "index.html"
        body = urllib.request.urlopen(m.group(0), timeout=10).read()
        target = standin.path("guest", name)
        with open(target, "wb") as f:
            f.write(body)
        os.chown(target, user.pw_uid, user.pw_gid)
    port = standin.read_int(standin.path("ssh_port"))
    os.makedirs(SSHD_DIR, exist_ok=True)
    started = subprocess.run([sshd_tool(), "start", SSHD_DIR, str(port)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if started.returncode != 0:
        with open(os.path.join(MDIR, "boot-error"), "w") as f:
            f.write(started.stderr)


def main():
    signal.signal(signal.SIGTERM, power_off)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    with open(os.path.join(MDIR, "guest.pid"), "w") as f:
        f.write(str(os.getpid()))
    if not start_xvnc():
        open(os.path.join(MDIR, "failed"), "w").close()
        power_off()
    open(os.path.join(MDIR, "ready"), "w").close()
    booted = False
    halt = standin.path("guest", "halt")
    # Bounded: a machine nobody stops powers off after an hour.
    deadline = time.time() + 3600
    while time.time() < deadline:
        if xvnc.poll() is not None:
            break
        if os.path.exists(halt):
            os.unlink(halt)
            break
        if not booted:
            line = typed_line()
            if line is not None:
                booted = True
                try:
                    boot(line)
                except Exception as e:  # a failed boot leaves the machine without SSH
                    with open(os.path.join(MDIR, "boot-error"), "w") as f:
                        f.write(str(e))
        time.sleep(0.1)
    power_off()


main()
