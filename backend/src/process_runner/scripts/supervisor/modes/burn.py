import concurrent.futures
import hashlib
import stat
import tempfile


def _sha256(data):
    return hashlib.sha256(data).digest()


def _widen_pipe(pipe):
    """Lets the decoder run a block ahead instead of stalling on a 64 KiB pipe."""
    try:
        import fcntl

        fcntl.fcntl(pipe.fileno(), fcntl.F_SETPIPE_SZ, BLOCK)
    except (ImportError, AttributeError, OSError):
        pass


def open_image(path, rights):
    """The image as a descriptor, opened with the user's rights (root reads only what
    the user could; a link swapped in after the size check to a raw device stays
    closed). Without blocking, so a FIFO cannot hold the open; only a regular file
    is taken."""
    try:
        fd = open_as_user(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC, rights)
    except OSError as error:
        raise RuntimeError("Image nicht lesbar: %s (os error %d)" % (os.strerror(error.errno), error.errno))
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            # the image check's own text, as the application gives it
            code = errno.EISDIR if stat.S_ISDIR(mode) else errno.EINVAL
            raise RuntimeError("Image konnte nicht geprüft werden: %s (os error %d)" % (os.strerror(code), code))
        os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd


def burn(job):
    """Writes the image (plain or through the xz decoder) to the raw device in BLOCK
    pieces, keeping one SHA-256 per block, then optionally reads the device back.

    The image is opened once, as the user; the decoder reads that descriptor on its
    standard input and runs as the user too. Reading the next block and hashing the
    current one run on two helper threads while the main thread writes, so at most
    three blocks are in memory."""
    total = int(job["size"])
    if total <= 0:
        raise RuntimeError("Leeres Image")
    verify = bool(job.get("verify"))
    xz = job.get("xz")
    rights = user_rights(job)
    image = open_image(job["source"], rights)
    fd = None
    decoder = None
    errors = None
    source = None
    try:
        fd = open_device(job["device"], os.O_RDWR)
        if xz:
            errors = tempfile.TemporaryFile()
            decoder = subprocess.Popen([xz, "--threads=2", "-dc"], stdin=image, stdout=subprocess.PIPE,
                                       stderr=errors, bufsize=BLOCK, **as_user_kwargs(rights))
            os.close(image)
            image = None
            _widen_pipe(decoder.stdout)
            source = decoder.stdout
        else:
            source = os.fdopen(image, "rb")
            image = None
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
        if image is not None:
            os.close(image)
        if fd is not None:
            os.close(fd)
