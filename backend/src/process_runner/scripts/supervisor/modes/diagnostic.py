FULL_PATTERNS = (0, 255)
FULL_SECTOR = 512


def _first_difference(data, expected):
    """Index of the first byte where data and expected (equal lengths) differ."""
    step = 4096
    for start in range(0, len(data), step):
        if data[start:start + step] != expected[start:start + step]:
            return next(i for i in range(start, min(start + step, len(data))) if data[i] != expected[i])
    return len(data)


def diagnostic(job):
    #  job: {"device": "/dev/rdiskN", "mode": "full", "size": bytes}
    #  Four passes over the whole device, each from offset 0:
    #
    #    write 0 ─ fsync ─ TIMING:write ─ drop cache ─ read 0 ─ TIMING:read
    #    write 255 ─ fsync ─ TIMING:write ─ drop cache ─ read 255 ─ TIMING:read
    #
    #  DIAG:<done>:write:<pattern> / DIAG:<done>:read:<pattern> through the throttle,
    #  the line that completes a pass always. The first byte that reads back wrong ends
    #  the test. The cache drop stands outside both timings: without it a read pass
    #  would compare the page cache, and a drive that lost the data would pass.
    total = job["size"]
    if total <= 0:
        raise RuntimeError("Ungültige Datenträgergröße")
    fd = open_device(job["device"], os.O_RDWR)
    try:
        for value in FULL_PATTERNS:
            pattern = bytes([value]) * min(BLOCK, total)
            view = memoryview(pattern)

            os.lseek(fd, 0, os.SEEK_SET)
            start = time.monotonic()
            done = 0
            while done < total:
                size = min(BLOCK, total - done)
                write_all(fd, view[:size])
                done += size
                progress("DIAG", done, total, "write:%d" % value)
            os.fsync(fd)
            emit_line("TIMING:write:%d:%.9f" % (total, time.monotonic() - start))
            drop_cached(fd)

            os.lseek(fd, 0, os.SEEK_SET)
            start = time.monotonic()
            done = 0
            while done < total:
                size = min(BLOCK, total - done)
                data = read_exact(lambda n: os.read(fd, n), size)
                expected = pattern if size == len(pattern) else pattern[:size]
                if data != expected:
                    where = done + _first_difference(data, expected)
                    raise RuntimeError("Datenfehler an Byte %d (Sektor %d)" % (where, where // FULL_SECTOR))
                done += size
                progress("DIAG", done, total, "read:%s" % value)
            emit_line("TIMING:read:%d:%.9f" % (total, time.monotonic() - start))
    finally:
        os.close(fd)
