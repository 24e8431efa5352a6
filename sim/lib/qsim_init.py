"""Process 1 of a simulated Mac (started by sim/run through unshare --mount --pid --fork).

Builds a private root file system, starts the disk daemon, runs COMMAND as the
simulated user, and tears everything down when COMMAND ends.

The private root (no top-level folder of the host is created or changed):

    /            tmpfs (in this mount namespace only), holding:
    /usr /etc /opt           overlays: host folder below, stand-ins, whiteouts and the
                              simulated user's passwd entry above (upper dirs in this tmpfs)
    /bin /sbin /lib ...       the host's top-level symbolic links, copied
    /work /tmp /root /var ... bind mounts of the host folders (shared with the host)
    /dev                      tmpfs: null, zero, ..., pts, shm, mqueue, fuse, disk*, rdisk*
    /proc /sys                a proc of the new PID namespace; the host's sysfs
    /Volumes                  mount points of the simulated volumes
    /Users/NAME               the simulated user's home folder
    /.qsim                    the simulation: lib (stand-ins), state (world, log, sudo
                              timestamps), images (drive images, own tmpfs), vols, host (the
                              host's /usr and /dev for the daemon, read-only /usr)

Everything lives in tmpfs mounts of this namespace and in loop devices that
detach themselves (LO_FLAGS_AUTOCLEAR) once the namespace is gone.
"""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qsim import faultdrive, sysapi  # noqa: E402
from qsim import world as W  # noqa: E402
from qsim.host import LOOPS  # noqa: E402
from qsim.state import read_log  # noqa: E402

Q = "/.qsim"
STANDINS = {
    # macOS path          : stand-in file in sim/lib/standins
    "/usr/sbin/diskutil": "diskutil",
    "/usr/bin/hdiutil": "hdiutil",
    "/usr/bin/open": "open",
    "/usr/bin/mount": "mount",
    "/sbin/mount": "mount",
    "/sbin/md5": "md5",
    "/usr/sbin/system_profiler": "system_profiler",
    "/usr/sbin/ioreg": "ioreg",
}
OVERLAID = ("usr", "etc", "opt")
SANDBOX_TAG = [""]  # the launcher's tag of this sandbox's loop devices


def fail(msg, code=125):
    sys.stderr.write("sim/run: %s\n" % msg)
    sys.stderr.flush()
    os._exit(code)


def host_path(path):
    """Resolve a top-level symbolic link of the host (/sbin -> usr/sbin on merged-usr Debian)."""
    parts = path.strip("/").split("/")
    top = "/" + parts[0]
    if os.path.islink(top):
        target = os.readlink(top).strip("/")
        return "/" + "/".join([target] + parts[1:])
    return path


def upper_of(root, path):
    path = host_path(path)
    top = path.strip("/").split("/")[0]
    if top not in OVERLAID:
        raise RuntimeError("%s is outside the overlaid folders" % path)
    return os.path.join(root, Q.strip("/"), "upper", path.strip("/"))


def place_file(root, path, source=None, text=None, mode=0o755, symlink=None):
    dest = upper_of(root, path)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    if os.path.lexists(dest):
        os.unlink(dest)
    if symlink is not None:
        os.symlink(symlink, dest)
        return
    if source is not None:
        shutil.copyfile(source, dest)
    else:
        with open(dest, "w") as f:
            f.write(text)
    os.chmod(dest, mode)


def whiteout(root, path):
    dest = upper_of(root, path)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    if os.path.lexists(dest):
        os.unlink(dest)
    os.mknod(dest, stat.S_IFCHR | 0o000, os.makedev(0, 0))


def build_root(cfg, w):
    # An existing top-level folder without sub-mounts to stand on; it is bound back unchanged.
    # It must not hold the files still read before the switch (the repository, the world).
    needed = [os.path.realpath(cfg["sim_lib"]), os.path.realpath(cfg["world"])]
    candidates = [p for p in ("/srv", "/media", "/mnt") if os.path.isdir(p) and not os.path.islink(p)
                  and not any(n.startswith(p + "/") for n in needed)]
    if not candidates:
        fail("no folder to build the sandbox's root on: /srv, /media and /mnt are missing or hold the "
             "repository or the world file")
    base = candidates[0]
    base_fd = os.open(base, os.O_PATH)
    sysapi.mount("qsim", base, "tmpfs", sysapi.MS_NOSUID | sysapi.MS_NODEV, "size=8g,mode=0755")
    R = base + "/root"
    os.mkdir(R)
    sysapi.bind(R, R, recursive=False)
    q = R + Q
    for d in ("lib", "state", "state/sudo", "images", "vols", "run", "host/usr", "host/dev", "build",
              "upper", "work", "populate"):
        os.makedirs(os.path.join(q, d), exist_ok=True)
    os.chmod(q + "/state", 0o700)
    os.chmod(q + "/state/sudo", 0o700)
    os.chmod(q + "/images", 0o700)
    os.chmod(q + "/vols", 0o700)
    os.chmod(q + "/populate", 0o700)
    os.chmod(q + "/build", 0o700)

    # ---- contents of the overlays' upper folders
    for name in OVERLAID:
        os.makedirs(os.path.join(q, "upper", name), exist_ok=True)
        os.makedirs(os.path.join(q, "work", name), exist_ok=True)
    lib_src = cfg["sim_lib"]
    shutil.copytree(lib_src, q + "/lib", dirs_exist_ok=True,
                    ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
    # Byte-compiled once here: the user cannot write __pycache__ below /.qsim/lib, and compiling
    # at every start of a stand-in would cost more than the stand-in's work.
    subprocess.run(["/usr/bin/python3", "-I", "-m", "compileall", "-q", "-d", Q + "/lib", q + "/lib"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for dirpath, dirnames, filenames in os.walk(q + "/lib"):
        os.chmod(dirpath, 0o755)
        for fn in filenames:
            os.chmod(os.path.join(dirpath, fn), 0o644)
    for mac_path, name in STANDINS.items():
        place_file(R, mac_path, source=os.path.join(lib_src, "standins", name), mode=0o755)
    build_sudo(q, R)
    if any(W.is_fault_drive(d) for d in w["disks"]):
        build_fusedrive(q)
    place_tools(R, w)
    replace_unnamed_tools(R, w)
    write_accounts(R, w)

    # ---- top level: links, binds, overlays
    for entry in sorted(os.listdir("/")):
        src = "/" + entry
        dst = R + "/" + entry
        if entry in ("proc", "dev", "sys", "Volumes", "Users", ".qsim"):
            continue
        if os.path.islink(src):
            os.symlink(os.readlink(src), dst)
        elif entry in OVERLAID and os.path.isdir(src):
            os.mkdir(dst)
            sysapi.mount("overlay", dst, "overlay", 0, "lowerdir=%s,upperdir=%s,workdir=%s" % (
                src, os.path.join(q, "upper", entry), os.path.join(q, "work", entry)))
            for mp in sysapi.mount_points():
                if mp.startswith(src + "/") and os.path.exists(R + mp):
                    try:
                        sysapi.bind(mp, R + mp, recursive=True)
                    except OSError:
                        pass
        elif os.path.isdir(src):
            os.mkdir(dst)
            if entry == base.strip("/"):
                sysapi.bind("/proc/self/fd/%d" % base_fd, dst, recursive=False)
            elif entry == "mnt":
                sysapi.bind(src, dst, recursive=False)  # without the host's sub-mounts below /mnt
            else:
                sysapi.bind(src, dst, recursive=True)
        elif os.path.isfile(src):
            open(dst, "w").close()
            sysapi.bind(src, dst, recursive=False)
    for entry in OVERLAID:
        if not os.path.exists("/" + entry):
            # e.g. no /opt on the host: the folder exists only in the private root
            shutil.copytree(os.path.join(q, "upper", entry), R + "/" + entry, symlinks=True)
    os.close(base_fd)
    reach_repository(R, cfg["repository"], w["user"])
    if w["homebrew_owned_by_user"]:
        give_homebrew_to_user(R, w)

    os.makedirs(R + "/Volumes", mode=0o755)
    os.makedirs(R + "/Users", mode=0o755)
    home = R + w["user"]["home"]
    os.makedirs(home, mode=0o750, exist_ok=True)
    os.chown(home, w["user"]["uid"], w["user"]["gid"])
    os.makedirs(R + "/Users/Shared", mode=0o1777, exist_ok=True)

    # ---- /proc, /sys, /dev
    os.mkdir(R + "/proc")
    sysapi.mount("proc", R + "/proc", "proc", sysapi.MS_NOSUID | sysapi.MS_NODEV | sysapi.MS_NOEXEC)
    os.mkdir(R + "/sys")
    sysapi.bind("/sys", R + "/sys", recursive=True)
    build_dev(R)

    # ---- private views for the daemon and the images
    sysapi.bind("/usr", q + "/host/usr", recursive=False, readonly=True)
    sysapi.bind("/dev", q + "/host/dev", recursive=True)
    os.chmod(q + "/host", 0o755)
    image_bytes = sum(d["size"] for d in w["disks"]) + 64 * 1024 * 1024
    sysapi.mount("qsim-images", q + "/images", "tmpfs", sysapi.MS_NOSUID | sysapi.MS_NODEV,
                 "size=%d,mode=0700" % image_bytes)
    real_python = os.path.realpath("/usr/bin/python3")
    os.symlink(Q + "/host" + real_python, q + "/python3")
    return R


def reach_repository(R, repository, user):
    """The caller's repository at its own path for the simulated user, whatever the folders
    above it allow (a clone below root's 0700 home, or in a mktemp -d folder).

    Each folder on the way that the user may not enter is covered, in the sandbox only, by a
    tmpfs of mode 0711 (pass, not list) into which its entries are bound back, so its
    content stays the host's and only its own mode differs.
    """
    parts = repository.strip("/").split("/")
    for depth in range(1, len(parts)):
        folder = "/" + "/".join(parts[:depth])
        if not user_can_enter(R + folder, user):
            cover_folder(R, folder)
    if not user_can_enter(R + repository, user):
        st = os.stat(repository)
        fail("the simulated user (uid %d) cannot enter the repository %s (mode %04o, owner uid %d): "
             "let others enter it (chmod o+x) or clone it elsewhere"
             % (user["uid"], repository, stat.S_IMODE(st.st_mode), st.st_uid))


def user_can_enter(path, user):
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([user["gid"]])
            os.setgid(user["gid"])
            os.setuid(user["uid"])
            os._exit(0 if os.access(path, os.X_OK) else 1)
        except BaseException:
            os._exit(2)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0


def cover_folder(R, folder):
    entries = os.listdir(folder)
    sysapi.mount("qsim-pass", R + folder, "tmpfs", sysapi.MS_NOSUID | sysapi.MS_NODEV, "size=1m,mode=0711")
    for name in entries:
        src, dst = folder + "/" + name, R + folder + "/" + name
        try:
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
            elif os.path.isdir(src):
                os.mkdir(dst)
                sysapi.bind(src, dst, recursive=True)
            else:
                open(dst, "w").close()
                sysapi.bind(src, dst, recursive=False)
        except OSError:
            pass  # gone meanwhile, or nothing a bind mount can carry


def build_dev(R):
    dev = R + "/dev"
    os.mkdir(dev)
    sysapi.mount("qsim-dev", dev, "tmpfs", sysapi.MS_NOSUID, "size=1m,mode=0755")
    for name, major, minor, mode in (("null", 1, 3, 0o666), ("zero", 1, 5, 0o666), ("full", 1, 7, 0o666),
                                     ("random", 1, 8, 0o666), ("urandom", 1, 9, 0o666),
                                     ("tty", 5, 0, 0o666), ("ptmx", 5, 2, 0o666), ("fuse", 10, 229, 0o666)):
        os.mknod(dev + "/" + name, stat.S_IFCHR | mode, os.makedev(major, minor))
        os.chmod(dev + "/" + name, mode)
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"), ("stdout", "/proc/self/fd/1"),
                         ("stderr", "/proc/self/fd/2")):
        os.symlink(target, dev + "/" + name)
    os.mkdir(dev + "/pts")
    if os.path.isdir("/dev/pts"):
        sysapi.bind("/dev/pts", dev + "/pts", recursive=False)
    os.mkdir(dev + "/shm")
    sysapi.mount("shm", dev + "/shm", "tmpfs", sysapi.MS_NOSUID | sysapi.MS_NODEV, "mode=1777")
    os.mkdir(dev + "/mqueue")
    try:
        if os.path.isdir("/dev/mqueue"):
            sysapi.bind("/dev/mqueue", dev + "/mqueue", recursive=False)
        else:
            sysapi.mount("mqueue", dev + "/mqueue", "mqueue", sysapi.MS_NOSUID | sysapi.MS_NODEV | sysapi.MS_NOEXEC)
    except OSError:
        pass


SUDO_C = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sudo.c")


def build_sudo(q, R):
    out = q + "/build/sudo"
    env = dict(os.environ, TMPDIR=q + "/build", PATH="/usr/bin:/bin")
    p = subprocess.run(["gcc", "-O2", "-Wall", "-o", out, SUDO_C], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        fail("cannot compile the sudo stand-in (gcc): %s" % p.stdout.decode("utf-8", "replace"))
    dest = upper_of(R, "/usr/bin/sudo")
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copyfile(out, dest)
    os.chown(dest, 0, 0)
    os.chmod(dest, 0o4755)


def build_fusedrive(q):
    """The FUSE driver of the world's fault drives (sim/lib/fusedrive.c, libfuse3)."""
    env = dict(os.environ, TMPDIR=q + "/build", PATH="/usr/bin:/bin")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    if flags.returncode != 0:
        fail("the world has a fault drive, which needs libfuse3 (Debian's libfuse3-dev and fuse3; "
             "bash scripts/setup installs them)")
    p = subprocess.run(["gcc", "-O2", "-Wall", "-o", q + "/build/fusedrive",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "fusedrive.c")]
                       + flags.stdout.split(), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        fail("cannot compile the fault drive's FUSE driver (gcc): %s" % p.stdout.decode("utf-8", "replace"))


def place_tools(R, w):
    for name, listed in w["tools"].items():
        candidates = W.TOOL_CANDIDATES[name]
        source = W.TOOL_SOURCES[name]
        scripts = {e["path"]: e["script"] for e in listed if isinstance(e, dict)}
        listed = [e["path"] if isinstance(e, dict) else e for e in listed]
        keep = {host_path(p) for p in listed}
        for path in candidates:
            if host_path(path) in keep:
                continue
            if os.path.lexists(host_path(path)):
                whiteout(R, path)
        for path in listed:
            if path in scripts:
                place_file(R, path, text=scripts[path], mode=0o755)
                continue
            if source and os.path.exists(source):
                if os.path.realpath(host_path(path)) == os.path.realpath(source) and os.path.exists(host_path(path)):
                    continue
                if w["homebrew_owned_by_user"] and in_homebrew(path):
                    # the user's own file, as Homebrew's are, not a link to a file of root's
                    place_file(R, path, source=os.path.realpath(source), mode=0o755)
                else:
                    place_file(R, path, symlink=Q + "/host" + os.path.realpath(source))
            else:
                stub = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standins", "tool-" + name)
                if not os.path.exists(stub):
                    stub = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standins", "tool-generic")
                place_file(R, path, source=stub, mode=0o755)


def replace_unnamed_tools(R, w):
    """A Debian program of a tool that only the simulation can answer (smartctl) gives way to the
    stand-in where the world leaves the tool's paths as they are."""
    for name, candidates in W.TOOL_CANDIDATES.items():
        if name in w["tools"] or W.TOOL_SOURCES[name] is not None:
            continue
        stub = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standins", "tool-" + name)
        for path in candidates:
            if os.path.lexists(host_path(path)):
                place_file(R, path, source=stub, mode=0o755)


def in_homebrew(path):
    return any(path.startswith(prefix + "/") for prefix in W.HOMEBREW_PREFIXES)


def give_homebrew_to_user(R, w):
    """homebrew_owned_by_user: the prefixes, their bin/ folders and all the sandbox put below
    them (tools, stand-ins, their folders) belong to the user; the host's files stay root's."""
    uid, gid = w["user"]["uid"], w["user"]["gid"]
    for prefix in W.HOMEBREW_PREFIXES:
        os.makedirs(R + prefix + "/bin", mode=0o755, exist_ok=True)
        ours = {prefix, prefix + "/bin"}
        upper = upper_of(R, prefix)
        for dirpath, dirnames, filenames in os.walk(upper):
            for name in dirnames + filenames:
                ours.add(prefix + "/" + os.path.relpath(os.path.join(dirpath, name), upper))
        for path in sorted(ours):
            try:
                os.lchown(R + path, uid, gid)
            except FileNotFoundError:
                pass  # a whiteout: the tool is hidden there


def write_accounts(R, w):
    u = w["user"]
    with open("/etc/passwd") as f:
        lines = [ln for ln in f.read().splitlines() if ln and ln.split(":")[2] != str(u["uid"])
                 and ln.split(":")[0] != u["name"]]
    lines.append("%s:x:%d:%d:%s:%s:/bin/sh" % (u["name"], u["uid"], u["gid"], u["full_name"], u["home"]))
    place_file(R, "/etc/passwd", text="\n".join(lines) + "\n", mode=0o644)
    with open("/etc/group") as f:
        glines = [ln for ln in f.read().splitlines() if ln]
    out = []
    found = False
    for ln in glines:
        parts = ln.split(":")
        if parts[2] == str(u["gid"]):
            parts[0] = u["group"]
            found = True
        elif parts[0] == u["group"]:
            continue
        out.append(":".join(parts))
    if not found:
        out.append("%s:x:%d:" % (u["group"], u["gid"]))
    place_file(R, "/etc/group", text="\n".join(out) + "\n", mode=0o644)


def enter_root(R):
    os.chdir(R)
    sysapi.pivot_root(".", ".")
    sysapi.umount(".", detach=True)
    os.chdir("/")


def start_daemon(cfg):
    r, wfd = os.pipe()
    dcfg = {"tag": cfg["tag"], "export": cfg.get("export"), "ready_fd": wfd}
    proc = subprocess.Popen([Q + "/python3", "-I", Q + "/lib/diskarbd.py", json.dumps(dcfg)],
                            pass_fds=[wfd], stdin=subprocess.DEVNULL, cwd="/")
    os.close(wfd)
    data = b""
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        data += chunk
        if data.endswith(b"\n") and (data.startswith(b"ready") or data.startswith(b"error")):
            if data.startswith(b"ready"):
                break
    os.close(r)
    if not data.startswith(b"ready"):
        text = data.decode("utf-8", "replace").strip()
        if text.startswith("error "):
            text = text[6:]
        fail("world setup failed: %s" % (text or "the disk daemon ended (exit %s)" % proc.wait()))
    return proc


def command_env(cfg, w):
    u = w["user"]
    if cfg.get("as_root"):
        home, user = "/var/root" if os.path.isdir("/var/root") else "/root", "root"
    else:
        home, user = u["home"], u["name"]
    path = w["path"] or ((W.HOMEBREW_PATH + ":" + W.DEFAULT_PATH) if w["homebrew_in_path"] else W.DEFAULT_PATH)
    env = {"HOME": home, "USER": user, "LOGNAME": user, "SHELL": "/bin/sh", "PATH": path,
           "LANG": cfg["caller_env"].get("LANG", "C.UTF-8")}
    for name in ("TERM", "LC_ALL", "LC_CTYPE", "DISPLAY", "XAUTHORITY", "TZ"):
        if name in cfg["caller_env"]:
            env[name] = cfg["caller_env"][name]
    for name in cfg.get("keep_env", []):
        if name in cfg["caller_env"]:
            env[name] = cfg["caller_env"][name]
    env.update(cfg.get("env", {}))
    return env


def run_command(cfg, w):
    env = command_env(cfg, w)
    pid = os.fork()
    if pid == 0:
        try:
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
                signal.signal(sig, signal.SIG_DFL)
            os.umask(0o022)
            if not cfg.get("as_root"):
                u = w["user"]
                os.setgroups([u["gid"]])
                os.setgid(u["gid"])
                os.setuid(u["uid"])
            try:
                os.chdir(cfg["cwd"])
            except OSError:
                os.chdir(env["HOME"])
            cmd = cfg["command"]
            try:
                os.execvpe(cmd[0], cmd, env)
            except FileNotFoundError:
                sys.stderr.write("sim/run: %s: command not found\n" % cmd[0])
                os._exit(127)
            except OSError as e:
                sys.stderr.write("sim/run: %s: %s\n" % (cmd[0], e.strerror))
                os._exit(126)
        except BaseException as e:  # never return into the parent's code
            sys.stderr.write("sim/run: cannot start the command: %s\n" % e)
            os._exit(126)
    return pid


def shutdown_daemon():
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(20)
        s.connect(Q + "/run/diskarbd.sock")
        s.sendall(b'{"op": "shutdown"}\n')
        s.recv(4096)
        s.close()
    except OSError:
        pass


def final_export(cfg):
    try:
        with open(Q + "/state/world.json", encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return
    data["log"] = read_log()
    W.save_atomic(Q + "/state/world.json", data)
    if cfg.get("export"):
        try:
            W.save_atomic(cfg["export"], data)
        except OSError as e:
            sys.stderr.write("sim/run: cannot write %s: %s\n" % (cfg["export"], e))


def teardown():
    """End the sandbox from inside: processes, volumes, then each fault drive bottom-up —
    its loop devices flushed and detached while its driver still serves, then its FUSE file
    system unmounted, then its driver ended (a driver gone first would leave the loops and the
    volumes above them without a drive).  A watchdog keeps the drivers running meanwhile and,
    should one stop answering for good, aborts its connection, so this cannot wait for ever."""
    fuse = faultdrive.drivers()
    watchdog = watch_drivers(fuse)
    kill_all_but({pid for pid, _ in fuse})
    for mp in reversed(sysapi.mount_points()):
        if mp.startswith("/Volumes/") or mp.startswith(Q + "/vols/") or mp.startswith(Q + "/populate/"):
            try:
                sysapi.umount(mp, detach=True)
            except OSError:
                pass
    if not fuse:
        return
    detach_loops()
    for pid, mount_point in fuse:
        try:
            sysapi.umount(mount_point)
        except OSError:
            try:
                sysapi.umount(mount_point, detach=True)
            except OSError:
                pass
    watchdog.stop()
    WATCHDOG.clear()
    end = time.time() + 3
    for pid, _ in fuse:
        while not reaped(pid) and time.time() < end:
            time.sleep(0.02)
        if not reaped(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    kill_all_but(())


WATCHDOG = []  # the one watchdog of the sandbox's end, once started


def watch_drivers(fuse):
    """The watchdog of the fault drives' drivers, started when the sandbox begins to end (the
    daemon's last save may already read a drive)."""
    if not WATCHDOG and fuse:
        WATCHDOG.append(DriverWatchdog(fuse))
    return WATCHDOG[0] if WATCHDOG else None


class DriverWatchdog:
    """Watches the fault drives' drivers while the teardown needs them.

    A driver stopped by a signal (SIGSTOP from outside) is continued. A driver that is gone, or
    that has not let the teardown through by PATIENCE seconds (a driver alive but no longer
    reading its requests), gets its FUSE connection aborted through a fusectl mount of this
    namespace: every request on it then fails at once, so the flushes and detaches waiting
    for it end (with an I/O error, the drive's unwritten data lost) instead of never.
    """
    PATIENCE = 120  # far beyond a flush of a whole drive through a driver on a loaded machine

    def __init__(self, fuse):
        self.pids = [pid for pid, _ in fuse]
        # read now, while the FUSE file systems are still in the mount table
        self.connections = faultdrive.connections([mp for _, mp in fuse])
        self.done = threading.Event()
        self.aborted = False
        self.deadline = time.monotonic() + self.PATIENCE
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.done.is_set():
            states = [process_state(pid) for pid in self.pids]
            for pid, state in zip(self.pids, states):
                if state in ("T", "t"):
                    try:
                        os.kill(pid, signal.SIGCONT)
                    except ProcessLookupError:
                        pass
            if not self.aborted and (time.monotonic() > self.deadline or any(st in (None, "Z", "X") for st in states)):
                self.abort()
            self.done.wait(0.1)

    def abort(self):
        self.aborted = True
        control = Q + "/fusectl"
        try:
            os.makedirs(control, exist_ok=True)
            if not sysapi.is_mount_point(control):
                sysapi.mount("fusectl", control, "fusectl", sysapi.MS_NOSUID | sysapi.MS_NODEV | sysapi.MS_NOEXEC)
        except OSError as e:
            sys.stderr.write("sim/run: cannot mount fusectl to free a fault drive: %s\n" % e)
            return
        for number in self.connections:
            try:
                with open("%s/%d/abort" % (control, number), "w") as f:
                    f.write("1")
            except OSError:
                pass  # already gone with its driver

    def stop(self):
        self.done.set()
        self.thread.join()


def process_state(pid):
    """The state letter of /proc/PID/stat (R, S, D, T, Z ...), None when there is no such process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def kill_all_but(keep, timeout=10):
    """SIGKILL every other process of the PID namespace and reap it (they are ours once orphaned)."""
    me = os.getpid()
    end = time.time() + timeout
    while time.time() < end:
        others = [int(p) for p in os.listdir("/proc") if p.isdigit() and int(p) not in keep and int(p) != me]
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
            if pid in keep:
                keep = set(keep) - {pid}
        if not others:
            return
        for pid in others:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.01)


def reaped(pid):
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        return done == pid
    except ChildProcessError:
        return not os.path.exists("/proc/%d" % pid)


def detach_loops():
    """Flush and detach this sandbox's loop devices (the daemon's record of them; the daemon is
    gone) while the drivers below them still serve, as sync and losetup -d do. Only these:
    asking another sandbox's loop device for its tag would be a request to its driver."""
    try:
        with open(LOOPS) as f:
            numbers = sorted({int(n) for n in f.read().split()})
    except (OSError, ValueError):
        return
    tag = SANDBOX_TAG[0] + ":"
    for number in numbers:
        try:
            fd = os.open(Q + "/host/dev/loop%d" % number, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            if sysapi.loop_tag(fd).startswith(tag):
                os.fsync(fd)
                sysapi.loop_detach(fd)
        except OSError:
            pass
        finally:
            os.close(fd)


def main():
    if len(sys.argv) < 3 or sys.argv[1] != "--config-fd":
        fail("usage: qsim_init.py --config-fd FD TAG (started by sim/run)")
    with os.fdopen(int(sys.argv[2]), "r", encoding="utf-8") as f:
        cfg = json.loads(f.read())
    if os.getpid() != 1:
        fail("qsim_init must run as process 1 of a new PID namespace (use sim/run)")
    SANDBOX_TAG[0] = cfg["tag"]
    os.umask(0o022)
    try:
        # the fixture files the world names are read here, before the repository may be out of reach
        raw = W.load_raw(cfg["world"], cfg["repository"])
        w = W.normalise(raw)
        world_bytes = json.dumps(raw, ensure_ascii=False).encode("utf-8")
    except (OSError, W.WorldError) as e:
        fail("world: %s" % e)
    try:
        R = build_root(cfg, w)
    except Exception as e:
        import traceback
        fail("cannot build the sandbox: %s\n%s" % (e, traceback.format_exc()))
    with open(R + Q + "/state/world.json.in", "wb") as dst:
        dst.write(world_bytes)
    open(R + Q + "/state/log.jsonl", "w").close()
    os.chmod(R + Q + "/state/log.jsonl", 0o644)
    enter_root(R)

    command_pid = None
    exit_code = 125

    def forward(signum, frame):
        if command_pid:
            try:
                os.kill(command_pid, signum)
            except ProcessLookupError:
                pass
        elif signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            teardown()
            os._exit(128 + signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(sig, forward)

    def launcher_gone(signum, frame):
        # Kill everything else while this process still holds the mount namespace, so
        # every mount (FUSE ones included) is released by us, not by a dying driver.
        teardown()
        os._exit(128 + signum)

    signal.signal(signal.SIGUSR1, launcher_gone)

    daemon = start_daemon(cfg)
    command_pid = run_command(cfg, w)
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            break
        if pid == command_pid:
            exit_code = os.waitstatus_to_exitcode(status)
            if exit_code < 0:
                exit_code = 128 - exit_code
            break
        if pid == daemon.pid:
            sys.stderr.write("sim/run: the disk daemon ended unexpectedly (%s)\n" % status)
    command_pid = None
    watch_drivers(faultdrive.drivers())
    shutdown_daemon()
    teardown()
    final_export(cfg)
    sys.stdout.flush()
    os._exit(exit_code)


if __name__ == "__main__":
    main()
