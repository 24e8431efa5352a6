SPEED_PROFILES = {
    "quick": (BLOCK,),
    "detailed": (1 * MIB, 4 * MIB, 16 * MIB),
}
SPEED_BUDGET = 30
SPEED_MIN_AMOUNT = 100 * MIB
SPEED_MAX_AMOUNT = 50 * 1024 * MIB


def speed_amount(total):
    """Bytes each detailed phase moves: a thirtieth of the device, at least 100 MiB
    (never more than the device), at most 50 GiB."""
    return min(total, max(SPEED_MIN_AMOUNT, min(total // 30, SPEED_MAX_AMOUNT)))


def speed(job):
    #  job: {"device": "/dev/rdiskN", "mode": "speed", "seconds": 30, "size": bytes,
    #        "speed_profile": "quick" | "detailed"}
    #  Per block size: write zeros from offset 0, flush, read the same area back.
    #
    #    quick     8 MiB blocks; each phase runs for the budget (at least one block),
    #              wrapping to 0 at its extent: the device (write), what was written (read)
    #    detailed  1, 4, 16 MiB blocks; each phase moves exactly speed_amount bytes
    #
    #  Percent: write phase of block i covers (2i .. 2i+1) / (2 × sizes), read phase the
    #  next half step. The cache drop after a write phase's flush counts in neither
    #  phase; the flush and drop at a quick phase's wrap count in that phase.
    profile = job.get("speed_profile", "detailed")
    if profile not in SPEED_PROFILES:
        raise RuntimeError("Unbekanntes Testprofil")
    total = job["size"]
    if total <= 0:
        raise RuntimeError("Ungültige Datenträgergröße")
    budget = float(job.get("seconds", SPEED_BUDGET))
    if not 0 < budget <= SPEED_BUDGET:
        raise RuntimeError("Ungültiges Zeitbudget")
    blocks = SPEED_PROFILES[profile]
    quick = profile == "quick"
    amount = speed_amount(total)
    steps = 2 * len(blocks)

    def run_phase(index, step, block, zeros, extent):
        """Moves blocks from offset 0 until the phase ends; (bytes, seconds, written
        extent). A write phase's seconds include its final flush."""
        phase = ("write", "read")[step]
        writing = step == 0
        os.lseek(fd, 0, os.SEEK_SET)
        offset = done = written_extent = 0
        start = time.monotonic()
        while done == 0 or (time.monotonic() - start < budget if quick else done < amount):
            if offset >= extent:
                # Without a flush and drop a small drive's next round would re-write
                # and re-read cached pages.
                if writing:
                    sync_device(fd)
                else:
                    drop_cached(fd)
                os.lseek(fd, 0, os.SEEK_SET)
                offset = 0
            size = min(block, extent - offset)
            if writing:
                write_all(fd, zeros[:size])
                written_extent = max(written_extent, offset + size)
            else:
                read_exact(lambda n: os.read(fd, n), size)
            done += size
            offset += size
            elapsed = elapsed_since(start)
            fraction = min(0.99, elapsed / budget) if quick else min(0.99, done / amount)
            if emit_due(("speed", index, phase), done, -1):
                rate = done / elapsed / MIB
                diagnostic_event("DSTAT", phase=phase, block_bytes=block,
                                 percent=int((2 * index + step + fraction) / steps * 100), bytes_checked=done,
                                 errors_found=0, read_mib_s=0 if writing else rate,
                                 write_mib_s=rate if writing else 0, eta_seconds=None)
        if writing:
            diagnostic_event("DSTAT", phase="synchronizing", block_bytes=block,
                             percent=int((2 * index + 0.99) / steps * 100), bytes_checked=done, errors_found=0,
                             eta_seconds=None)
            os.fsync(fd)
        return done, elapsed_since(start), written_extent

    fd = open_device(job["device"], os.O_RDWR)
    try:
        rows = []
        for index, block in enumerate(blocks):
            zeros = memoryview(bytes(block))
            row = {"block_bytes": block}
            written, seconds, written_extent = run_phase(index, 0, block, zeros, total if quick else amount)
            row.update(write_bytes=written, write_seconds=seconds, write_mib_s=written / seconds / MIB)
            drop_cached(fd)
            read, seconds, _ = run_phase(index, 1, block, zeros, written_extent if quick else amount)
            row.update(read_bytes=read, read_seconds=seconds, read_mib_s=read / seconds / MIB)
            rows.append(row)
        read_bytes = sum(row["read_bytes"] for row in rows)
        write_bytes = sum(row["write_bytes"] for row in rows)
        diagnostic_event("DRESULT", kind="speed", profile=profile, complete=True, success=True, errors_found=0,
                         bytes_checked=read_bytes, device_bytes=total, speed_results=rows,
                         read_mib_s=read_bytes / sum(row["read_seconds"] for row in rows) / MIB,
                         write_mib_s=write_bytes / sum(row["write_seconds"] for row in rows) / MIB)
    finally:
        os.close(fd)
