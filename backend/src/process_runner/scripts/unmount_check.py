"""Fail-closed mount validation, including synthesized APFS volumes."""
import plistlib
import subprocess
import sys


def diskutil(*args):
    done = subprocess.run(
        ["/usr/sbin/diskutil", *args],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        check=True,
        timeout=30,
    )
    return plistlib.loads(done.stdout)


def of_disk(identifier, disk):
    # disk4 owns disk4s1 and disk4s12, never disk41.
    return identifier == disk or identifier.startswith(disk + "s")


def targets_of(disk):
    listing = diskutil("list", "-plist", disk).get("AllDisks")
    if not isinstance(listing, list) or disk not in listing:
        raise RuntimeError("Datenträgerliste unvollständig")
    targets = {name for name in listing if of_disk(name, disk)}
    containers = diskutil("apfs", "list", "-plist").get("Containers")
    if not isinstance(containers, list):
        raise RuntimeError("APFS-Liste unvollständig")
    for container in containers:
        stores = container.get("PhysicalStores", [])
        if any(of_disk(store["DeviceIdentifier"], disk) for store in stores):
            # Synthesized volumes: they carry the container disk's identifier.
            targets.update(volume["DeviceIdentifier"] for volume in container.get("Volumes", []))
    return sorted(targets)


def check(disk):
    for target in targets_of(disk):
        info = diskutil("info", "-plist", target)
        if info["DeviceIdentifier"] != target:
            raise RuntimeError("Gerätekennung hat sich geändert")
        if info.get("MountPoint") or info.get("Mounted") is True:
            raise RuntimeError("Volume weiterhin eingehängt: " + target)


def main():
    try:
        check(sys.argv[1])
    except Exception as error:
        sys.stderr.write("Aushängen konnte nicht bestätigt werden: %s\n" % error)
        sys.exit(1)


if __name__ == "__main__":
    main()
