"""Supervisor of one job of raw-device work.

Started as: python3 -I -u -c <this text> <job as JSON>

    parent (the process the runner started)      worker (forked, own process group)
      stdin  <- control channel: "CANCEL\\n"        runs MODES[job["mode"]](job)
      polls the worker every 0.1 s                  stdout -> line protocol, then "DONE"
      cancel / end of input: SIGKILL the group      stderr -> "ERROR: <message>" on failure

Exit status: 0 success, 1 failure, 130 cancelled.

Output lines (one per line, flushed at once):
    PREFIX:current[:extra]   progress, throttled per (prefix, extra) key
    NAME:{json}              event of a diagnostic mode
    WORD                     marker of a mode
    DONE                     the worker finished its mode
A mode is one function taking the job, plus one entry in MODES.
"""
import concurrent.futures
import ctypes
import errno
import hashlib
import json
import os
import selectors
import signal
import subprocess
import sys
import tempfile
import time

BLOCK = 8 * 1024 * 1024
THROTTLE_SECONDS = 0.1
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


def sync_device(fd):
    """Flushes written data to the drive; on Linux also drops the device's cached
    pages, so a later read-back reads the drive and not the page cache (macOS
    bypasses the cache with F_NOCACHE instead)."""
    os.fsync(fd)
    if sys.platform.startswith("linux"):
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)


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


AT_FDCWD = -100
RENAME_NOREPLACE = 1  # Linux renameat2
RENAME_EXCL = 4  # macOS renamex_np


def _libc():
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


# --- modes --------------------------------------------------------------------------


def command(job):
    # Standard output and error are the supervisor's own: the lines reach the runner
    # unthrottled, the error output joins its standard-error tail.
    subprocess.run(["/bin/sh", "-c", job["script"]], stdin=subprocess.DEVNULL, check=True)


def erase(job):
    #  job: {"device": "/dev/rdiskN", "mode": "erase", "random": bool, "size": bytes}
    #  Overwrites the first "size" bytes in BLOCK steps: fresh random bytes per block,
    #  or zeros; prints BYTES:<written> through the throttle.
    fd = open_device(job["device"], os.O_WRONLY)
    try:
        total = job["size"]
        random = job.get("random", False) is True
        zeros = memoryview(bytes(BLOCK))
        done = 0
        while done < total:
            size = min(BLOCK, total - done)
            write_all(fd, os.urandom(size) if random else zeros[:size])
            done += size
            progress("BYTES", done, total)
        sync_device(fd)
    finally:
        os.close(fd)


def backup(job):
    #  job: {"destination": path, "device": "/dev/rdiskN", "gid": n, "mode": "backup",
    #        "size": bytes, "uid": n}
    #  Copies the first "size" bytes of the device into <destination>.partial, then
    #  publishes it; prints BYTES:<copied> through the throttle. Root is needed only
    #  to open the device: the file is created as the user, so it belongs to the user
    #  and lands only where the user may write.
    total = job["size"]
    if total <= 0:
        raise RuntimeError("Ungültige Sicherungsgröße")
    destination = job["destination"]
    partial = destination + ".partial"
    if os.path.lexists(destination):
        raise RuntimeError(destination)
    device = open_device(job["device"], os.O_RDONLY)
    try:
        drop_privileges(job)
        # O_EXCL also refuses a symbolic link, dangling or not, at the partial name.
        out = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        try:
            copied = 0
            while copied < total:
                data = read_exact(lambda n: os.read(device, n), min(BLOCK, total - copied))
                write_all(out, data)
                copied += len(data)
                progress("BYTES", copied, total)
            os.fsync(out)
        finally:
            os.close(out)
    finally:
        os.close(device)
    publish(partial, destination)


def filesystem_backup(job):
    #  job: {"destination": path, "mode": "filesystem_backup", "mount": path, "name": text}
    #  Runs as the user. hdiutil makes the compressed image at <destination>.partial.dmg
    #  and prints its PERCENT:<number> lines straight to our standard output.
    destination = job["destination"]
    partial = destination + ".partial.dmg"
    if os.path.lexists(destination) or os.path.lexists(partial):
        raise RuntimeError(destination)
    subprocess.run(
        ["/usr/bin/hdiutil", "create", "-puppetstrings", "-format", "UDZO", "-volname", job["name"],
         "-srcfolder", job["mount"], partial],
        stdin=subprocess.DEVNULL, check=True)
    publish(partial, destination)


def _sha256(data):
    return hashlib.sha256(data).digest()


def _widen_pipe(pipe):
    """Lets the decoder run a block ahead instead of stalling on a 64 KiB pipe."""
    try:
        import fcntl

        fcntl.fcntl(pipe.fileno(), fcntl.F_SETPIPE_SZ, BLOCK)
    except (ImportError, AttributeError, OSError):
        pass


def burn(job):
    """Writes the image (plain or through the xz decoder) to the raw device in BLOCK
    pieces, keeping one SHA-256 per block, then optionally reads the device back.

    Reading the next block and hashing the current one run on two helper threads
    while the main thread writes, so at most three blocks are in memory."""
    total = int(job["size"])
    if total <= 0:
        raise RuntimeError("Leeres Image")
    verify = bool(job.get("verify"))
    xz = job.get("xz")
    fd = open_device(job["device"], os.O_RDWR)
    decoder = None
    errors = None
    source = None
    try:
        if xz:
            errors = tempfile.TemporaryFile()
            decoder = subprocess.Popen([xz, "--threads=2", "-dc", "--", job["source"]],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=errors, bufsize=BLOCK)
            _widen_pipe(decoder.stdout)
            source = decoder.stdout
        else:
            source = open(job["source"], "rb")
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            def read_ahead(done):
                if done >= total:
                    return None
                return pool.submit(read_exact, source.read, min(BLOCK, total - done))

            digests = []
            copied = 0
            ahead = read_ahead(0)
            while ahead is not None:
                block = ahead.result()
                ahead = read_ahead(copied + len(block))
                digest = pool.submit(_sha256, block) if verify else None
                write_all(fd, block)
                if digest is not None:
                    digests.append((len(block), digest.result()))
                copied += len(block)
                progress("BYTES", copied, total)
            if source.read(1):
                raise RuntimeError("Image ist seit der Größenprüfung gewachsen")
            source.close()
            if decoder is not None:
                if decoder.wait() != 0:
                    errors.seek(0)
                    raise RuntimeError(errors.read(65536).decode("utf-8", "replace"))
            sync_device(fd)
            emit_line("WRITE_SUCCESS")
            if not verify:
                return
            os.lseek(fd, 0, os.SEEK_SET)

            def read_back(index):
                if index >= len(digests):
                    return None
                return pool.submit(read_exact, lambda n: os.read(fd, n), digests[index][0])

            read_total = 0
            bad = 0
            ahead = read_back(0)
            for index, (length, digest) in enumerate(digests):
                data = ahead.result()
                ahead = read_back(index + 1)
                if _sha256(data) != digest:
                    bad += 1
                read_total += length
                progress("VERIFY", read_total, total, bad)
            if read_total != total:
                raise RuntimeError("Unvollständige Verifizierung")
            if bad > 0:
                raise RuntimeError("Verifizierung: %d fehlerhafte Blöcke" % bad)
            emit_line("VERIFY_SUCCESS")
    finally:
        if decoder is not None:
            if decoder.poll() is None:
                decoder.kill()
            decoder.wait()
        if source is not None:
            source.close()
        if errors is not None:
            errors.close()
        os.close(fd)


MODES = {
    "burn": burn,
    "command": command,
    "erase": erase,
    "backup": backup,
    "filesystem_backup": filesystem_backup,
}


def worker(job):
    mode = job["mode"]
    function = MODES.get(mode) if isinstance(mode, str) else None
    if function is None:
        raise RuntimeError("Unbekannter Vorgang: %s" % (mode,))
    function(job)


# --- frame --------------------------------------------------------------------------


def _kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _run_worker(job):
    try:
        os.setpgid(0, 0)
        # The control channel belongs to the parent alone.
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.close(null)
        worker(job)
        emit_line("DONE")
    except BaseException as error:
        try:
            sys.stderr.write("ERROR: %s\n" % (error,))
            sys.stderr.flush()
        finally:
            os._exit(1)
    os._exit(0)


def _watch(pid):
    try:
        os.setpgid(pid, pid)
    except (ProcessLookupError, PermissionError):
        pass  # the worker has ended already, or has set its group itself
    cancelled = False
    pending = b""
    # poll works on any descriptor, also a file or /dev/null as standard input.
    selector = selectors.PollSelector() if hasattr(selectors, "PollSelector") else selectors.SelectSelector()
    selector.register(0, selectors.EVENT_READ)
    while True:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            # Also ends what the worker left behind (a decoder, a background tool).
            _kill_group(pid)
            if cancelled:
                return EXIT_CANCELLED
            return os.WEXITSTATUS(status) if os.WIFEXITED(status) else 1
        if cancelled:
            time.sleep(THROTTLE_SECONDS)
            continue
        if not selector.select(THROTTLE_SECONDS):
            continue
        try:
            data = os.read(0, 4096)
        except OSError:
            data = b""
        pending += data
        lines = pending.split(b"\n")
        pending = lines.pop()
        if not data or b"CANCEL" in lines:
            cancelled = True
            _kill_group(pid)
            selector.unregister(0)


def main(argv):
    job = json.loads(argv[1])
    pid = os.fork()
    if pid == 0:
        _run_worker(job)
    sys.exit(_watch(pid))


if __name__ == "__main__":
    main(sys.argv)
