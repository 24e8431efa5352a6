SAMPLE_WINDOWS = 16
SCAN_PIECE = 64 * 1024
SCAN_ATTEMPTS = 2
BAD_RANGE_LIMIT = 256
SECTOR = 512
# Unreadable medium; every other error (a removed device, the end of the data, no
# permission) ends the scan instead of turning into thousands of bad regions.
RETRYABLE_READ_ERRORS = (errno.EIO, errno.EILSEQ)


def sample_ranges(total, window=BLOCK, count=SAMPLE_WINDOWS):
    """The sampled plan: `count` windows spread evenly from the first to the last
    byte, sector-aligned except the last, which ends exactly at the end; a device of
    at most window × count bytes is read whole."""
    if total <= window * count:
        return [(0, total)]
    last = total - window
    starts = [last * i // (count - 1) // SECTOR * SECTOR for i in range(count - 1)] + [last]
    return [(start, window) for start in starts]


def surface_scan(job):
    #  job: {"device": "/dev/rdiskN", "mode": "surface" | "sample", "size": bytes, …}
    #  Reads the plan in BLOCK steps. A block that fails twice with EIO/EILSEQ is read
    #  again in 64 KiB pieces, each with its own two tries; a piece that fails twice is
    #  one unreadable region:
    #
    #    block [0, 8 MiB) ── read ✗ ── read ✗ ──┬── piece [0, 64 KiB)        read ✓
    #                                           ├── piece [64 KiB, 128 KiB)  read ✗ ✗ → bad range
    #                                           └── … 128 pieces
    #
    #  DSTAT lines share the one throttle key "surface"; one DRESULT at the end.
    total = job["size"]
    if total <= 0:
        raise RuntimeError("Ungültige Datenträgergröße")
    sampled = job["mode"] == "sample"
    ranges = sample_ranges(total) if sampled else [(0, total)]
    target = sum(length for _, length in ranges)
    fd = open_device(job["device"], os.O_RDONLY)
    try:
        start = time.monotonic()
        processed = readable = bad_bytes = failures = retries = 0
        bad_ranges = []

        def update(force=False, phase="reading"):
            if not force and not emit_due("surface", processed, target):
                return
            elapsed = elapsed_since(start)
            diagnostic_event("DSTAT", phase=phase, percent=min(99, processed * 100 // target),
                             bytes_checked=processed, target_bytes=target, readable_bytes=readable,
                             read_mib_s=readable / elapsed / MIB, errors_found=failures, retry_count=retries,
                             sampled=sampled,
                             eta_seconds=(target - processed) * elapsed / processed if processed else None)

        def attempt(offset, length):
            nonlocal retries
            for tried in range(SCAN_ATTEMPTS):
                os.lseek(fd, offset, os.SEEK_SET)
                # Without this a retry, a piece or a neighbour reads what the page cache
                # holds (or the error it kept), not the medium.
                drop_cached(fd, offset, length)
                try:
                    read_exact(lambda n: os.read(fd, n), length)
                    return True
                except OSError as error:
                    if error.errno not in RETRYABLE_READ_ERRORS:
                        raise
                update(phase="retrying")
                if tried == 0:
                    retries += 1
            return False

        def check_region(offset, length):
            nonlocal processed, readable, bad_bytes, failures
            if attempt(offset, length):
                processed += length
                readable += length
                update()
            elif length > SCAN_PIECE:
                for piece in range(offset, offset + length, SCAN_PIECE):
                    check_region(piece, min(SCAN_PIECE, offset + length - piece))
            else:
                processed += length
                bad_bytes += length
                failures += 1
                if len(bad_ranges) < BAD_RANGE_LIMIT:
                    bad_ranges.append({"offset": offset, "length": length})
                update()

        update(force=True)
        for first, length in ranges:
            end = first + length
            for offset in range(first, end, BLOCK):
                check_region(offset, min(BLOCK, end - offset))
        elapsed = elapsed_since(start)
        diagnostic_event("DRESULT", kind="sample" if sampled else "surface", sampled=sampled, complete=True,
                         success=failures == 0, bytes_checked=processed, readable_bytes=readable,
                         unreadable_bytes=bad_bytes, target_bytes=target, device_bytes=total,
                         coverage_percent=processed * 100 / total, errors_found=failures, retry_count=retries,
                         bad_ranges=bad_ranges, bad_ranges_truncated=failures > len(bad_ranges),
                         read_mib_s=readable / elapsed / MIB, write_mib_s=0, elapsed_seconds=elapsed)
    finally:
        os.close(fd)
