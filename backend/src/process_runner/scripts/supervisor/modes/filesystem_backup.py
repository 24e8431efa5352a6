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
