"""The password checker behind the simulated Mac's /usr/bin/sudo (run as root).

argv: REAL_UID REAL_GID -- SUDO_ARGUMENTS...

Like sudo: options -k -K -v -n -S -p PROMPT -u USER -E -H -V, "--"; the
administrator password is read from standard input (-S) one byte at a time up
to the line feed, so whatever follows stays for the command; a cached
credential (timestamp) per user and sandbox lasts sudo_timeout_seconds (world,
default 300); the command runs as root with sudo's reset environment and
secure path.  The password is checked against the world's salted hash and is
never written anywhere.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qsim import client  # noqa: E402

client.report_failures("sudo")

STATE = "/.qsim/state"
SECURE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
ENV_KEEP = ("BLOCKSIZE", "COLORFGBG", "COLORTERM", "__CF_USER_TEXT_ENCODING", "CHARSET", "LANG", "LANGUAGE",
            "LC_ALL", "LC_COLLATE", "LC_CTYPE", "LC_MESSAGES", "LC_MONETARY", "LC_NUMERIC", "LC_TIME",
            "LINES", "COLUMNS", "LSCOLORS", "SSH_AUTH_SOCK", "TZ", "DISPLAY", "XAUTHORIZATION", "XAUTHORITY",
            "EDITOR", "VISUAL", "HOME", "MAIL", "TERM")
USAGE = ("usage: sudo -h | -K | -k | -V\n"
         "usage: sudo -v [-AknS] [-g group] [-h host] [-p prompt] [-u user]\n"
         "usage: sudo -l [-AknS] [-g group] [-h host] [-p prompt] [-U user] [-u user] [command]\n"
         "usage: sudo [-AbEHknPS] [-C num] [-D directory] [-g group] [-h host] [-p prompt] [-R directory] "
         "[-T timeout] [-u user] [VAR=value] [-i|-s] [<command>]\n")


def err(text):
    os.write(2, text.encode("utf-8"))


def to_json(v):
    """JSON text of the log's values (str, int, float, bool, list, dict) without importing json."""
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, str):
        out = []
        for ch in v:
            if ch in '"\\':
                out.append("\\" + ch)
            elif ord(ch) < 0x20:
                out.append("\\u%04x" % ord(ch))
            else:
                out.append(ch)
        return '"' + "".join(out) + '"'
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(to_json(x) for x in v) + "]"
    return "{" + ", ".join("%s: %s" % (to_json(str(k)), to_json(x)) for k, x in v.items()) + "}"


def log(entry):
    entry = dict(entry, program="sudo", time=round(time.time(), 3))
    try:
        fd = os.open(STATE + "/log.jsonl", os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        os.write(fd, (to_json(entry) + "\n").encode("utf-8", "surrogateescape"))
        os.close(fd)
    except OSError:
        pass


def load_policy():
    """The daemon's summary of the world for sudo (state/sudo/policy, root only)."""
    policy = {"uid": "501", "admin": "1", "timeout": "300", "faults": "0", "hash": ""}
    try:
        with open(STATE + "/sudo/policy", encoding="utf-8") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                policy[key] = value
    except OSError:
        pass
    return policy


def check_password(password_bytes, stored):
    """The world's salted hash check (qsim/world.py), loaded only when a password is read."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from qsim.world import check_password as matches
    return matches(password_bytes, stored)


def parse(args):
    opts = {"k": False, "K": False, "v": False, "n": False, "S": False, "E": False, "H": False, "V": False,
            "h": False, "prompt": None, "user": "root"}
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--":
            i += 1
            break
        if not a.startswith("-") or a == "-":
            break
        if a.startswith("--"):
            if a == "--help":
                opts["h"] = True
                i += 1
                continue
            if a == "--version":
                opts["V"] = True
                i += 1
                continue
            err("sudo: unrecognized option '%s'\n%s" % (a, USAGE))
            sys.exit(1)
        j = 1
        while j < len(a):
            c = a[j]
            if c in "kKvnSEHVhbAPl":
                opts[c] = True
                j += 1
            elif c in "pugCDhRTUr":
                value = a[j + 1:]
                if not value:
                    i += 1
                    if i >= len(args):
                        err("sudo: option requires an argument -- '%s'\n%s" % (c, USAGE))
                        sys.exit(1)
                    value = args[i]
                if c == "p":
                    opts["prompt"] = value
                elif c == "u":
                    opts["user"] = value
                break
            else:
                err("sudo: invalid option -- '%s'\n%s" % (c, USAGE))
                sys.exit(1)
        i += 1
    return opts, args[i:]


def ts_path(uid):
    return os.path.join(STATE, "sudo", "ts-%d" % uid)


def cached(uid, timeout):
    try:
        return time.time() - os.stat(ts_path(uid)).st_mtime < timeout
    except OSError:
        return False


def update_ts(uid):
    path = ts_path(uid)
    with open(path, "w"):
        pass
    os.utime(path, None)


def drop_ts(uid):
    try:
        os.unlink(ts_path(uid))
    except FileNotFoundError:
        pass


def read_line_fd0():
    """Read one line from fd 0, byte by byte (nothing after the line feed is consumed)."""
    data = bytearray()
    while True:
        try:
            b = os.read(0, 1)
        except OSError:
            b = b""
        if not b:
            return bytes(data) if data else None
        if b == b"\n":
            break
        data += b
    if data.endswith(b"\r"):
        data = data[:-1]
    return bytes(data)


def read_tty_password(prompt):
    import termios
    try:
        fd = os.open("/dev/tty", os.O_RDWR)
    except OSError:
        return None
    try:
        os.write(fd, prompt.encode())
        old = termios.tcgetattr(fd)
        new = termios.tcgetattr(fd)
        new[3] &= ~termios.ECHO
        termios.tcsetattr(fd, termios.TCSAFLUSH, new)
        try:
            data = bytearray()
            while True:
                b = os.read(fd, 1)
                if not b or b == b"\n":
                    break
                data += b
        finally:
            termios.tcsetattr(fd, termios.TCSAFLUSH, old)
            os.write(fd, b"\n")
        return bytes(data)
    finally:
        os.close(fd)


def authenticate(opts, policy, ruid, user_name):
    """Up to three password attempts, as sudo does; returns True or exits 1."""
    if opts["n"]:
        err("sudo: a password is required\n")
        log({"uid": ruid, "result": "password required (-n)"})
        sys.exit(1)
    use_stdin = opts["S"]
    if not use_stdin and not os.isatty(0):
        try:
            os.close(os.open("/dev/tty", os.O_RDWR))
            have_tty = True
        except OSError:
            have_tty = False
        if not have_tty:
            err("sudo: a terminal is required to read the password; either use the -S option to read "
                "from standard input or configure an askpass helper\nsudo: a password is required\n")
            log({"uid": ruid, "result": "no terminal"})
            sys.exit(1)
    prompt = opts["prompt"] if opts["prompt"] is not None else "Password:"
    prompt = prompt.replace("%u", user_name).replace("%p", user_name).replace("%U", "root") \
        .replace("%h", "localhost").replace("%H", "localhost").replace("%%", "%")
    stored = policy["hash"]
    bad = 0
    for _attempt in range(3):
        if use_stdin:
            if prompt:
                err(prompt)
            line = read_line_fd0()
        else:
            line = read_tty_password(prompt)
        if line is None:
            if prompt and use_stdin:
                err("\n")
            err("sudo: no password was provided\n")
            break
        if stored and check_password(line, stored):
            return True
        bad += 1
        err("Sorry, try again.\n")
    if bad:
        err("sudo: %d incorrect password attempt%s\n" % (bad, "" if bad == 1 else "s"))
    log({"uid": ruid, "result": "authentication failed", "incorrect": bad})
    sys.exit(1)


def find_command(name):
    if "/" in name:
        return name if os.path.exists(name) else None
    for d in SECURE_PATH.split(":"):
        p = os.path.join(d, name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def main():
    ruid = int(sys.argv[1])
    rgid = int(sys.argv[2])
    args = sys.argv[4:]
    opts, command = parse(args)
    if opts["V"]:
        sys.stdout.write("Sudo version 1.9.13p2\nSudoers policy plugin version 1.9.13p2\n")
        sys.exit(0)
    if opts["h"] and not command:
        sys.stdout.write("sudo - execute a command as another user\n\n" + USAGE)
        sys.exit(0)
    policy = load_policy()
    import pwd
    try:
        user_name = pwd.getpwuid(ruid).pw_name
    except KeyError:
        user_name = str(ruid)
    timeout = float(policy["timeout"])

    verb = "run" if command else ("validate" if opts["v"] else ("invalidate" if (opts["k"] or opts["K"]) else None))
    if verb and policy["faults"] == "1":
        fault = client.fault("sudo", verb)
        if fault:
            log({"uid": ruid, "args": args, "result": "fault"})
            client.apply_fault(fault)

    if opts["K"] and not command:
        drop_ts(ruid)
        log({"uid": ruid, "args": args, "result": "credential removed"})
        sys.exit(0)
    if opts["k"] and not command and not opts["v"]:
        drop_ts(ruid)
        log({"uid": ruid, "args": args, "result": "credential invalidated"})
        sys.exit(0)
    if not command and not opts["v"]:
        err(USAGE)
        sys.exit(1)
    if opts["user"] not in ("root", "0", "#0"):
        err("sudo: the simulated Mac runs commands only as root (-u %s)\n" % opts["user"])
        sys.exit(1)

    if ruid != 0:
        have_credential = cached(ruid, timeout) and not opts["k"]
        if not have_credential:
            authenticate(opts, policy, ruid, user_name)
            if not (policy["admin"] == "1" and policy["uid"] == str(ruid)):
                err("%s is not in the sudoers file.\n" % user_name)
                log({"uid": ruid, "args": args, "result": "not in sudoers"})
                sys.exit(1)
        if not opts["k"]:
            update_ts(ruid)
    if opts["v"] and not command:
        log({"uid": ruid, "args": args, "result": "validated"})
        sys.exit(0)

    path = find_command(command[0])
    if path is None:
        err("sudo: %s: command not found\n" % command[0])
        log({"uid": ruid, "args": args, "result": "command not found"})
        sys.exit(1)
    caller = os.environ
    env = {k: caller[k] for k in ENV_KEEP if k in caller}
    env.update({"PATH": SECURE_PATH, "USER": "root", "LOGNAME": "root", "USERNAME": "root", "SHELL": "/bin/sh",
                "SUDO_USER": user_name, "SUDO_UID": str(ruid), "SUDO_GID": str(rgid),
                "SUDO_COMMAND": " ".join(command)[:4096]})
    if opts["H"] or "HOME" not in env:
        env["HOME"] = "/root"
    if opts["E"]:
        merged = dict(caller)
        merged.update({k: v for k, v in env.items() if k.startswith("SUDO_") or k in ("USER", "LOGNAME")})
        env = merged
    log({"uid": ruid, "args": args, "result": "run"})
    os.closerange(3, 65536)
    try:
        os.execve(path, command, env)
    except OSError as e:
        err("sudo: unable to execute %s: %s\n" % (path, e.strerror))
        sys.exit(1)


if __name__ == "__main__":
    main()
