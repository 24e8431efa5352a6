def filesystem_backup(job):
    #  job: {"destination": path, "mode": "filesystem_backup", "mount": path, "name": text}
    #  Runs as the user. hdiutil makes the compressed image at <destination>.partial.dmg
    #  and prints its PERCENT:<number> lines straight to our standard output.
    import subprocess

    destination = job["destination"]
    partial = destination + ".partial.dmg"
    if os.path.lexists(destination) or os.path.lexists(partial):
        raise RuntimeError(destination)
    # hdiutil creates the image only where nothing is (no -ov): from here on a file at
    # the name is the one it makes, and a cancel that kills it leaves that file to us.
    claim(partial)
    try:
        subprocess.run(
            ["/usr/bin/hdiutil", "create", "-puppetstrings", "-format", "UDZO", "-volname", job["name"],
             "-srcfolder", job["mount"], partial],
            stdin=subprocess.DEVNULL, check=True)
    except subprocess.CalledProcessError:
        # A failing hdiutil removes its own unfinished image; what is left at the name
        # may be what made it fail (a file that appeared meanwhile).
        disclaim(partial)
        raise
    claim(partial, os.lstat(partial))
    publish(partial, destination)
