"""Supervisor of one job of raw-device work.

Started as: python3 -I -u -c <this text> <job as JSON>

    parent (the process the runner started)      worker (forked, own process group)
      stdin  <- control channel: "CANCEL\\n"        runs MODES[job["mode"]](job)
      polls the worker every 0.1 s                  stdout -> line protocol, then "DONE"
      cancel / end of input: SIGKILL the group      stderr -> "ERROR: <message>" on failure
      failed or cancelled: removes the files    <-  claims pipe: the files it made
      the worker claimed (as the job's user)

Exit status: 0 success, 1 failure, 130 cancelled.

Output lines (one per line, flushed at once):
    PREFIX:current[:extra]   progress, throttled per (prefix, extra) key
    NAME:{json}              event of a diagnostic mode
    WORD                     marker of a mode
    DONE                     the worker finished its mode

Built from pieces (supervisor/join.py): this head (protocol, imports, shared
helpers), one file per mode from modes/ in name order, then the tail (the
"command" mode, the MODES table, the process frame). A mode is one function
taking the job, in its own file, plus its row (or rows) in MODES; imports that only it
needs stand at the top of its file. Every job pays for the imports at the top before
it starts, so a module that only some paths need (a child program, a temporary
file, the C library) is imported where it is used.
"""
import errno
import json
import os
import pwd
import selectors
import signal
import stat
import sys
import time

BLOCK = 8 * 1024 * 1024
MIB = 1024 * 1024
THROTTLE_SECONDS = 0.1
# Floor of every elapsed time used as a divisor: no rate is ever infinite or NaN.
MIN_ELAPSED = 0.000001
EXIT_CANCELLED = 130

_last_progress = {}


def emit_line(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def emit_due(key, current, total):
    now = time.monotonic()
    if current == total or now - _last_progress.get(key, 0.0) >= THROTTLE_SECONDS:
        _last_progress[key] = now
        return True
    return False


def progress(prefix, current, total, extra=None):
    if emit_due((prefix, extra), current, total):
        emit_line("%s:%d" % (prefix, current) if extra is None else "%s:%d:%s" % (prefix, current, extra))


def diagnostic_event(name, **values):
    emit_line(name + ":" + json.dumps(values, ensure_ascii=True, allow_nan=False))


def elapsed_since(start):
    return max(time.monotonic() - start, MIN_ELAPSED)


# --- shared device helpers --------------------------------------------------------

F_NOCACHE = 48


def open_device(path, flags):
    fd = os.open(path, flags)
    if sys.platform == "darwin":
        # A verification must read the drive itself, not the system cache.
        try:
            import fcntl

            fcntl.fcntl(fd, F_NOCACHE, 1)
        except BaseException:
            os.close(fd)
            raise
    return fd


def drop_cached(fd, offset=0, length=0):
    """On Linux drops the cached pages of one region of the device (length 0: up to
    its end), so the next read of it reaches the drive and not the page cache (macOS
    bypasses the cache with F_NOCACHE instead). Dirty pages stay: flush first."""
    if sys.platform.startswith("linux"):
        os.posix_fadvise(fd, offset, length, os.POSIX_FADV_DONTNEED)


def sync_device(fd):
    """Flushes written data to the drive, then drops the whole device's cached pages,
    so a later read-back reads the drive."""
    os.fsync(fd)
    drop_cached(fd)


def read_exact(reader, size):
    parts = []
    missing = size
    while missing > 0:
        data = reader(missing)
        if not data:
            raise RuntimeError("Unerwartetes Dateiende: %s Bytes fehlen" % missing)
        parts.append(data)
        missing -= len(data)
    return b"".join(parts)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        if written is None or written <= 0:
            raise RuntimeError("Unvollständiger Schreibzugriff")
        view = view[written:]


# --- direct I/O -------------------------------------------------------------------
#
# With O_DIRECT the data moves between the drive and our buffers without passing the
# page cache: no copy into it, no write-back afterwards, and a read-back reads the
# drive. Buffers, offsets and lengths must then be multiples of DIRECT_ALIGN (the
# largest logical sector size in use, and the page size of aligned_buffer).

DIRECT_ALIGN = 4096


def direct_io(fd, on):
    """Turns O_DIRECT on or off for a block device's descriptor where the system has
    it (Linux); answers whether it is on. A regular file stays as it is, and so does
    macOS, where open_device's F_NOCACHE bypasses the cache."""
    import fcntl
    import stat

    if not hasattr(os, "O_DIRECT") or not stat.S_ISBLK(os.fstat(fd).st_mode):
        return False
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    try:
        fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_DIRECT if on else flags & ~os.O_DIRECT)
    except OSError:
        if on:
            return False  # a device without direct I/O keeps the cached path
        raise
    return on


def aligned_buffer(size):
    """A zeroed writable buffer on pages of its own (an anonymous mapping), so it
    suits direct I/O."""
    import mmap

    return memoryview(mmap.mmap(-1, size))


def read_into(fd, view):
    """Fills the view from the descriptor; answers the count, below the view's length
    only when the input ended."""
    got = 0
    while got < len(view):
        count = os.readv(fd, [view[got:]])
        if count == 0:
            break
        got += count
    return got


AT_FDCWD = -100
RENAME_NOREPLACE = 1  # Linux renameat2
RENAME_EXCL = 4  # macOS renamex_np


def _libc():
    import ctypes

    # The running interpreter has the C library loaded already.
    return ctypes.CDLL(None, use_errno=True)


def _raise_for(code, final):
    raise OSError(code, os.strerror(code), final)


def _link_then_unlink(partial, final):
    try:
        os.link(partial, final)
    except OSError as error:
        _raise_for(error.errno, final)
    os.unlink(partial)


def publish(partial, final):
    """Moves the finished file into place; never overwrites an existing final name."""
    import ctypes

    if sys.platform == "darwin":
        libc = _libc()
        if libc.renamex_np(os.fsencode(partial), os.fsencode(final), ctypes.c_uint(RENAME_EXCL)) != 0:
            _raise_for(ctypes.get_errno(), final)
        return
    if sys.platform.startswith("linux"):
        libc = _libc()
        renameat2 = getattr(libc, "renameat2", None)
        if renameat2 is not None:
            if renameat2(AT_FDCWD, os.fsencode(partial), AT_FDCWD, os.fsencode(final), ctypes.c_uint(RENAME_NOREPLACE)) == 0:
                return
            code = ctypes.get_errno()
            # Only a file system or kernel without the flag falls back to linking.
            if code not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
                _raise_for(code, final)
    _link_then_unlink(partial, final)


# --- files of this run -------------------------------------------------------------
#
# A mode claims a file once it knows this run made it (an exclusive creation found the
# name free). When the run does not succeed - a failure, or a cancel that kills the
# worker where it stands - the frame removes what was claimed and is still the same
# file, so the same job can run again. A file that was there before the run is never
# claimed: its existence failed the run instead.
#
#   worker --claims pipe--> frame      {"path": p[, "dev": d, "ino": i]}   claimed
#                                      {"path": p, "drop": true}           not ours

_claims = None  # the worker's write end of the claims pipe; None outside the frame


def _tell_frame(record):
    if _claims is not None:
        os.write(_claims, (json.dumps(record) + "\n").encode())


def claim(path, info=None):
    """Marks `path` as this run's own; with `info` (the stat of the file made) only
    that very file is, whatever may take the name later."""
    record = {"path": path}
    if info is not None:
        record.update(dev=info.st_dev, ino=info.st_ino)
    _tell_frame(record)


def disclaim(path):
    _tell_frame({"path": path, "drop": True})


def read_claims(fd):
    """The claims still standing once the worker has ended: path -> (dev, ino), or
    None when the name alone was claimed. Reads what is there and never waits."""
    os.set_blocking(fd, False)
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            break
        if not chunk:
            break
        data += chunk
    claims = {}
    for line in data.decode().splitlines():
        record = json.loads(line)
        if record.get("drop"):
            claims.pop(record["path"], None)
        else:
            claims[record["path"]] = (record["dev"], record["ino"]) if "dev" in record else None
    return claims


def remove_claimed(claims):
    """Unlinks each claimed regular file that is still the one claimed; a link, a
    folder or another file put there since stays. Failures change nothing."""
    for path, identity in claims.items():
        try:
            info = os.lstat(path)
            if not stat.S_ISREG(info.st_mode):
                continue
            if identity is not None and (info.st_dev, info.st_ino) != tuple(identity):
                continue
            os.unlink(path)
        except OSError:
            pass


# --- the application's user -------------------------------------------------------


def drop_privileges(job):
    """Becomes the application's user (job "uid"/"gid") when running as root; called
    after the device is open and before any file is created."""
    if "uid" not in job and "gid" not in job:
        return
    if os.geteuid() != 0:
        return
    os.setgroups([])
    os.setgid(int(job["gid"]))
    os.setuid(int(job["uid"]))


def _settable(groups):
    # A kernel takes only so many groups (16 on macOS, whose lists can be longer);
    # fewer only narrows the user's rights, and root's rest on its uid alone.
    return groups[:max(1, os.sysconf("SC_NGROUPS_MAX"))]


def user_rights(job):
    """(uid, gid, supplementary groups) of the application's user when running as
    root with the job's "uid" and "gid", else None: nothing to take on."""
    if "uid" not in job or "gid" not in job or os.geteuid() != 0:
        return None
    uid, gid = int(job["uid"]), int(job["gid"])
    try:
        groups = os.getgrouplist(pwd.getpwuid(uid).pw_name, gid)
    except (KeyError, OSError):
        groups = [gid]
    return uid, gid, _settable(groups)


def open_as_user(path, flags, rights):
    """os.open with the user's effective ids and groups for the open alone, so root
    opens only what the user could; the root ids are back before it returns."""
    if rights is None:
        return os.open(path, flags)
    uid, gid, groups = rights
    saved = os.geteuid(), os.getegid(), _settable(os.getgroups())
    os.setgroups(groups)
    try:
        os.setegid(gid)
        try:
            os.seteuid(uid)
            try:
                return os.open(path, flags)
            finally:
                os.seteuid(saved[0])
        finally:
            os.setegid(saved[1])
    finally:
        os.setgroups(saved[2])


def as_user_kwargs(rights):
    """subprocess arguments that start a child as the user (no root ids left)."""
    if rights is None:
        return {}
    uid, gid, groups = rights
    return {"user": uid, "group": gid, "extra_groups": groups}
