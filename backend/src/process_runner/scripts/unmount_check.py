"""Fail-closed mount validation, including synthesized APFS volumes."""
import plistlib
import subprocess
import sys
import threading


def diskutil(*args):
    done = subprocess.run(
        ["/usr/sbin/diskutil", *args],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        check=True,
        timeout=30,
    )
    return plistlib.loads(done.stdout)


# Calls in flight at once; a disk with many volumes waits its turn.
AT_ONCE = 8


def side_by_side(*calls):
    """The outcomes of the diskutil calls (argument tuples), up to AT_ONCE of them at a
    time (the check stands before every raw write, and each call waits mostly on the
    disk daemon): per call (True, its answer) or (False, its failure)."""
    outcomes = [None] * len(calls)
    pending = iter(range(len(calls)))
    lock = threading.Lock()

    def run():
        while True:
            with lock:
                index = next(pending, None)
            if index is None:
                return
            try:
                outcomes[index] = (True, diskutil(*calls[index]))
            except Exception as error:
                outcomes[index] = (False, error)

    threads = [threading.Thread(target=run) for _ in range(min(AT_ONCE, len(calls)) - 1)]
    for thread in threads:
        thread.start()
    run()
    for thread in threads:
        thread.join()
    return outcomes


def answer(outcome):
    ok, value = outcome
    if not ok:
        raise value
    return value


def of_disk(identifier, disk):
    # disk4 owns disk4s1 and disk4s12, never disk41.
    return identifier == disk or identifier.startswith(disk + "s")


def targets_of(disk, listing, containers):
    listing = listing.get("AllDisks")
    if not isinstance(listing, list) or disk not in listing:
        raise RuntimeError("Datenträgerliste unvollständig")
    targets = {name for name in listing if of_disk(name, disk)}
    containers = containers.get("Containers")
    if not isinstance(containers, list):
        raise RuntimeError("APFS-Liste unvollständig")
    for container in containers:
        stores = container.get("PhysicalStores", [])
        if any(of_disk(store["DeviceIdentifier"], disk) for store in stores):
            # Synthesized volumes: they carry the container disk's identifier.
            targets.update(volume["DeviceIdentifier"] for volume in container.get("Volumes", []))
    return sorted(targets)


def check_info(target, info):
    if info["DeviceIdentifier"] != target:
        raise RuntimeError("Gerätekennung hat sich geändert")
    if info.get("MountPoint") or info.get("Mounted") is True:
        raise RuntimeError("Volume weiterhin eingehängt: " + target)


def check(disk):
    # The whole disk is always one of its own targets: its information is asked for
    # with the two listings, and used only once the listing has named it.
    listing, containers, whole = side_by_side(("list", "-plist", disk), ("apfs", "list", "-plist"),
                                              ("info", "-plist", disk))
    targets = targets_of(disk, answer(listing), answer(containers))
    rest = [target for target in targets if target != disk]
    infos = dict(zip(rest, side_by_side(*[("info", "-plist", target) for target in rest])))
    infos[disk] = whole
    # In the targets' order, so the failure named is the first target's, as one by one.
    for target in targets:
        check_info(target, answer(infos[target]))


def main():
    try:
        check(sys.argv[1])
    except Exception as error:
        sys.stderr.write("Aushängen konnte nicht bestätigt werden: %s\n" % error)
        sys.exit(1)


if __name__ == "__main__":
    main()
