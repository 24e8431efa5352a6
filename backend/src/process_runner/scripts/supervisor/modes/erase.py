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
