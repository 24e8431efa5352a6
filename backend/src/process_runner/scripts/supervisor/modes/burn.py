import collections
import concurrent.futures
import hashlib
import stat

# Blocks in memory at once, whatever the image's size (8 x BLOCK = 64 MiB): the write
# and the read-back cycle through these buffers. Up to TRANSFERS of them are on the
# drive at once (a drive with a queue is kept busy only with several transfers in
# flight), and each block is hashed on one of up to HASHERS threads while the next
# blocks move (hashlib and the transfers let go of the interpreter lock).
BUFFERS = 8
HASHERS = 4
TRANSFERS = 4


def _sha256(data):
    return hashlib.sha256(data).digest()


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _hasher_count():
    return max(1, min(HASHERS, _cores()))


# What the decoder's threads may hold together. Each thread keeps a whole block in and
# out plus its dictionary, so an image made with large blocks would otherwise take
# hundreds of MiB on a machine with many cores; beyond this xz runs fewer threads (one
# at the least, which needs only the dictionary).
DECODER_MEMORY = "32MiB"


def _decoder_threads(hashers):
    """The cores the hashers leave, at least two: the burn waits for the decoder, and
    its output is the same bytes whatever the count."""
    return max(2, _cores() - hashers)


def _decoder_command(xz, hashers):
    return [xz, "--threads=%d" % _decoder_threads(hashers), "--memlimit-mt-decompress=" + DECODER_MEMORY, "-dc"]


def _widen_pipe(pipe):
    """Lets the decoder run a block ahead instead of stalling on a 64 KiB pipe."""
    try:
        import fcntl

        fcntl.fcntl(pipe.fileno(), fcntl.F_SETPIPE_SZ, BLOCK)
    except (ImportError, AttributeError, OSError):
        pass


def _pwrite_all(fd, view, offset):
    while view:
        written = os.pwrite(fd, view, offset)
        if written <= 0:
            raise RuntimeError("Unvollständiger Schreibzugriff")
        view = view[written:]
        offset += written


def _pread_into(fd, view, offset):
    """Fills the view from the device at `offset`; answers the count, below the view's
    length only at the device's end."""
    got = 0
    while got < len(view):
        count = os.preadv(fd, [view[got:]], offset + got)
        if count == 0:
            break
        got += count
    return got


def _then(first, pool, step):
    """A future of step(first's result), run on `pool` once `first` is done: a block's
    hash follows its read without holding a transfer thread."""
    after = concurrent.futures.Future()

    def settle(done):
        if done.cancelled():
            after.cancel()
        elif done.exception() is not None:
            after.set_exception(done.exception())
        else:
            after.set_result(done.result())

    def start_step(done):
        if done.cancelled() or done.exception() is not None:
            settle(done)
            return
        try:
            pool.submit(step, done.result()).add_done_callback(settle)
        except RuntimeError as error:  # the pool has shut down after a failure
            after.set_exception(error)

    first.add_done_callback(start_step)
    return after


class _InFlight:
    """The blocks between their read and their end, oldest first:

        buffers   at most BUFFERS, made when first needed, then reused
        blocks    deque of (buffer, what the block is, futures of its work)
        end       called with what the block is and its futures' results

    Blocks end strictly in order, so the digests, the progress lines, the count of
    bad blocks and the first failure follow the drive's order whichever transfer or
    hash finishes first."""

    def __init__(self, end, buffers=()):
        self.end = end
        self.spare = list(buffers)
        self.made = len(self.spare)
        self.blocks = collections.deque()

    def end_done(self):
        while self.blocks and all(future.done() for future in self.blocks[0][2]):
            self.end_oldest()

    def take(self):
        """A free buffer; waits for the oldest block only when all BUFFERS are in use."""
        self.end_done()
        if self.spare:
            return self.spare.pop()
        if self.made < BUFFERS:
            self.made += 1
            return aligned_buffer(BLOCK)
        self.end_oldest()
        return self.spare.pop()

    def add(self, buffer, what, futures):
        self.blocks.append((buffer, what, futures))

    def end_oldest(self):
        """Ends the oldest block; its buffer goes back among the spare ones."""
        buffer, what, futures = self.blocks.popleft()
        self.end(what, *[future.result() for future in futures])
        self.spare.append(buffer)

    def end_all(self):
        while self.blocks:
            self.end_oldest()
        return self.spare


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


def _write_image(fd, direct, source, total, hashers, drive):
    """Copies total bytes from the source descriptor to the device in BLOCK pieces,
    each block written on a `drive` thread at its own offset and hashed beside its
    write when `hashers` is given. Answers the (length, digest) of every block and the
    buffers, free again."""
    blocks = []
    copied = 0
    broken = []

    def write_block(view, offset, length):
        if broken:
            return  # a write failed: no later block starts on the drive
        try:
            whole = length - length % DIRECT_ALIGN if direct else length
            _pwrite_all(fd, view[:whole], offset)
            if whole < length:
                # The end of an image that is no whole sector goes through the cache as
                # the very last write, after every direct one; sync_device flushes it.
                direct_io(fd, False)
                _pwrite_all(fd, view[whole:length], offset + whole)
        except BaseException:
            broken.append(True)
            raise

    def end(length, _written, digest=None):
        nonlocal copied
        blocks.append((length, digest))
        copied += length
        progress("BYTES", copied, total)

    flight = _InFlight(end)
    try:
        for offset in range(0, total, BLOCK):
            length = min(BLOCK, total - offset)
            view = flight.take()
            try:
                got = read_into(source, view[:length])
            except BaseException:
                flight.end_all()  # an earlier block's failed write comes first
                raise
            if got < length:
                flight.end_all()
                raise RuntimeError("Unerwartetes Dateiende: %s Bytes fehlen" % (length - got))
            if direct and length % DIRECT_ALIGN:
                flight.end_all()  # the cached tail waits for the direct writes
            futures = [drive.submit(write_block, view, offset, length)]
            if hashers is not None:
                futures.append(hashers.submit(_sha256, view[:length]))
            flight.add(view, length, futures)
        return blocks, flight.end_all()
    finally:
        broken.append(True)  # after an error the queued writes are dropped


def _verify_image(fd, direct, blocks, total, hashers, drive, buffers):
    """Reads the device back, several blocks in flight on the `drive` threads, and
    compares each block's digest in the drive's order; prints the VERIFY lines with
    the count of bad blocks."""
    read_total = 0
    bad = 0

    def read_block(view, offset, length):
        # The device ends on a whole sector, so a direct read of the last block may
        # reach up to the end of its sector.
        want = min(len(view), -(-length // DIRECT_ALIGN) * DIRECT_ALIGN) if direct else length
        got = _pread_into(fd, view[:want], offset)
        if got < length:
            raise RuntimeError("Unerwartetes Dateiende: %s Bytes fehlen" % (length - got))
        return view[:length]

    def end(block, digest):
        nonlocal read_total, bad
        length, expected = block
        if digest != expected:
            bad += 1
        read_total += length
        progress("VERIFY", read_total, total, bad)

    if direct:
        direct = direct_io(fd, True)
    flight = _InFlight(end, buffers)
    offset = 0
    for block in blocks:
        view = flight.take()
        read = drive.submit(read_block, view, offset, block[0])
        flight.add(view, block, [_then(read, hashers, _sha256)])
        offset += block[0]
    flight.end_all()
    if read_total != total:
        raise RuntimeError("Unvollständige Verifizierung")
    if bad > 0:
        raise RuntimeError("Verifizierung: %d fehlerhafte Blöcke" % bad)


def burn(job):
    """Writes the image (plain or through the xz decoder) to the raw device in BLOCK
    pieces, keeping one SHA-256 per block, then optionally reads the device back.

    The image is opened once, as the user; the decoder reads that descriptor on its
    standard input and runs as the user too. On a block device that allows it the
    blocks move with direct I/O. Reading, writing and hashing overlap (_InFlight), with
    at most BUFFERS blocks in memory and TRANSFERS of them on the drive at once."""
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
    hashers = None
    drive = None
    try:
        fd = open_device(job["device"], os.O_RDWR)
        direct = BLOCK % DIRECT_ALIGN == 0 and direct_io(fd, True)
        hasher_count = _hasher_count() if verify else 0
        if xz:
            import subprocess
            import tempfile

            errors = tempfile.TemporaryFile()
            decoder = subprocess.Popen(_decoder_command(xz, hasher_count), stdin=image,
                                       stdout=subprocess.PIPE, stderr=errors, bufsize=0, **as_user_kwargs(rights))
            os.close(image)
            image = None
            _widen_pipe(decoder.stdout)
            # read straight into the blocks' buffers, as much as the pipe holds
            source = decoder.stdout.fileno()
        else:
            source = image
        if verify:
            hashers = concurrent.futures.ThreadPoolExecutor(max_workers=hasher_count)
        drive = concurrent.futures.ThreadPoolExecutor(max_workers=TRANSFERS)
        blocks, buffers = _write_image(fd, direct, source, total, hashers, drive)
        if os.readv(source, [bytearray(1)]):
            raise RuntimeError("Image ist seit der Größenprüfung gewachsen")
        if decoder is not None:
            decoder.stdout.close()
            if decoder.wait() != 0:
                errors.seek(0)
                raise RuntimeError(errors.read(65536).decode("utf-8", "replace"))
        sync_device(fd)
        emit_line("WRITE_SUCCESS")
        if verify:
            _verify_image(fd, direct, blocks, total, hashers, drive, buffers)
            emit_line("VERIFY_SUCCESS")
    finally:
        # Transfers first: a read that ends hands its block on to the hashers.
        for pool in (drive, hashers):
            if pool is not None:
                pool.shutdown(wait=True, cancel_futures=True)
        if decoder is not None:
            if decoder.poll() is None:
                decoder.kill()
            decoder.wait()
            decoder.stdout.close()
        if errors is not None:
            errors.close()
        if image is not None:
            os.close(image)
        if fd is not None:
            os.close(fd)
