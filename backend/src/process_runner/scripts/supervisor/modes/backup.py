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
            claim(partial, os.fstat(out))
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
