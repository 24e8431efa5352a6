def command(job):
    import subprocess

    # Standard output and error are the supervisor's own: the lines reach the runner
    # unthrottled, the error output joins its standard-error tail.
    subprocess.run(["/bin/sh", "-c", job["script"]], stdin=subprocess.DEVNULL, check=True)


# One row per mode; the function comes from its file in modes/.
MODES = {
    "burn": burn,
    "command": command,
    "erase": erase,
    "backup": backup,
    "filesystem_backup": filesystem_backup,
    "surface": surface_scan,
    "sample": surface_scan,
    "speed": speed,
    "full": diagnostic,
}


def worker(job):
    mode = job["mode"]
    function = MODES.get(mode) if isinstance(mode, str) else None
    if function is None:
        raise RuntimeError("Unbekannter Vorgang: %s" % (mode,))
    function(job)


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


def _watch(pid, ended_fd):
    try:
        os.setpgid(pid, pid)
    except (ProcessLookupError, PermissionError):
        pass  # the worker has ended already, or has set its group itself
    cancelled = False
    pending = b""
    # poll works on any descriptor, also a file or /dev/null as standard input.
    selector = selectors.PollSelector() if hasattr(selectors, "PollSelector") else selectors.SelectSelector()
    selector.register(0, selectors.EVENT_READ)
    selector.register(ended_fd, selectors.EVENT_READ)
    wait = THROTTLE_SECONDS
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
        ready = {key.fd for key, _ in selector.select(wait)}
        if ended_fd in ready:
            # The worker is ending: its descriptors close just before it can be reaped.
            selector.unregister(ended_fd)
            wait = 0.001
        if 0 not in ready:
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


def _clean_up(job, claims_fd):
    claims = read_claims(claims_fd)
    if not claims:
        return
    if user_rights(job) is None:
        remove_claimed(claims)
        return
    # Root removes nothing at a path the user chose: the removal runs as the user.
    pid = os.fork()
    if pid == 0:
        try:
            drop_privileges(job)
            remove_claimed(claims)
        finally:
            os._exit(0)
    os.waitpid(pid, 0)


def main(argv):
    global _claims
    job = json.loads(argv[1])
    claims_read, claims_write = os.pipe()
    # The worker alone holds the write end (no program it starts inherits it): its end
    # of input wakes the watcher as soon as the worker has ended.
    ended_read, ended_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(claims_read)
        os.close(ended_read)
        _claims = claims_write
        _run_worker(job)
    os.close(claims_write)
    os.close(ended_write)
    status = _watch(pid, ended_read)
    if status != 0:
        _clean_up(job, claims_read)
    sys.exit(status)


if __name__ == "__main__":
    main(sys.argv)
