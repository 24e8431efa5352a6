"""F3 controller: drives f3write and f3read on one mounted volume, as the user.

    python3 -I -u -c <this text> <job>

Job (JSON, first argument):
    {"action": "list", "disk_id": "diskN"}                  -> one line: the testable volumes
    {"disk_id", "volume_id", "volume_uuid", "f3write", "f3read"}  -> the test

Lines of the test on standard output, each flushed at once:
    DSTAT:{"kind": "f3", "phase": "write"|"read", "percent", "target_bytes", "bytes_checked",
           "write_mib_s"|"read_mib_s"}       at most every 0.5 s while a tool runs
    DSTAT:{"kind": "f3", "phase": "cleanup", "percent": 99}   once, before the clean-up
    DRESULT:{result}                         once, after a clean run
    DONE
Any failure: its text alone on standard error, exit status 1.

Standard input is the control channel: "CANCEL\\n" anywhere in it, or its end, stops the
running tool. Everything is written inside one private folder on the volume, reached
through descriptors only, so a volume unplugged and replaced under the same path never
receives the writes or the clean-up.
"""
import json
import os
import plistlib
import re
import select
import stat
import subprocess
import sys
import time
import uuid

DISKUTIL = "/usr/sbin/diskutil"
DISKUTIL_SECONDS = 30
MIN_FREE = 16 * 1024 * 1024
SECTOR = 512
EXCLUDED_ROLES = ("System", "Data", "Preboot", "Recovery", "VM")
DISK_ID = re.compile(r"disk[0-9]+")
TEST_ENTRY = re.compile(r"(?:\._)?[1-9][0-9]*\.h2w")
FOLDER_PREFIX = ".quelmor-f3-"
DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC

READ_SIZE = 8192
TAIL_CHARS = 65536
SEARCH_BACK = 1024
MESSAGE_TAIL = 2000
CONTROL_KEEP = 64
WAIT_SECONDS = 0.2
REPORT_SECONDS = 0.5
CANCEL_LINE = b"CANCEL\n"

GONE = "Das gewählte Volume ist nicht mehr verfügbar. Bitte neu auswählen."
REPLACED = "Volume wurde getrennt oder ersetzt"
CANCELLED = "F3-Test abgebrochen"

FAILURE_MARKERS = ("Write failure:", "WARNING:", "NOT fully read", "Missing file ")
PROGRESS = re.compile(r"([0-9.]+)% -- ([0-9.]+) (Bytes?|KB|MB|GB|TB)/s")
UNIT = r"(Bytes?|KB|MB|GB|TB)/s"
FACTORS = {"Byte": 1, "Bytes": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3, "TB": 1024 ** 4}
REPORT_KEYS = ("Data OK", "Data LOST", "Corrupted", "Slightly changed", "Overwritten")


class F3Error(Exception):
    """A failure whose text is the controller's message."""


def emit(kind, value):
    print(kind + ":" + json.dumps(value), flush=True)


def identity(status):
    return (status.st_dev, status.st_ino)


# ------------------------------------------------------------------ volumes

def plist(args):
    done = subprocess.run([DISKUTIL] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=DISKUTIL_SECONDS, check=True)
    return plistlib.loads(done.stdout)


def is_mount(path):
    return os.path.ismount(path)


def free_bytes(path):
    found = os.statvfs(path)
    return found.f_bavail * found.f_frsize


def belongs(ident, disk):
    return isinstance(ident, str) and (ident == disk or ident.startswith(disk + "s"))


def entries(value, key):
    found = value.get(key) if isinstance(value, dict) else None
    return found if isinstance(found, list) else []


def volume_ids(disk, listing, apfs):
    """The disk's slices and the volumes of APFS containers that lie on it alone."""
    every = entries(listing, "AllDisks")
    if disk not in every:
        raise F3Error("Datenträger nicht mehr vorhanden")
    found = {ident for ident in every if belongs(ident, disk)}
    for container in entries(apfs, "Containers"):
        stores = [store.get("DeviceIdentifier") if isinstance(store, dict) else None
                  for store in entries(container, "PhysicalStores")]
        # A container that also spans another disk would let the test reach that disk.
        if not stores or not all(belongs(store, disk) for store in stores):
            continue
        for volume in entries(container, "Volumes"):
            if not isinstance(volume, dict) or not isinstance(volume.get("DeviceIdentifier"), str):
                continue
            roles = volume.get("Roles")
            roles = roles if isinstance(roles, list) else []
            if not any(role in EXCLUDED_ROLES for role in roles):
                found.add(volume["DeviceIdentifier"])
    return sorted(found)


def nonempty_text(value):
    return isinstance(value, str) and value != ""


def on_own_mount(path):
    """A mount point that is no symbolic link and not a folder left behind on "/"."""
    try:
        if stat.S_ISLNK(os.lstat(path).st_mode) or not is_mount(path):
            return False
        return os.lstat(path).st_dev != os.stat("/").st_dev
    except OSError:
        return False


def volumes(disk):
    if not isinstance(disk, str) or not DISK_ID.fullmatch(disk):
        raise F3Error("Ungültiger Datenträger")
    info = plist(["info", "-plist", disk])
    if (info.get("DeviceIdentifier") != disk or info.get("WholeDisk") is not True
            or info.get("VirtualOrPhysical") != "Physical"):
        raise F3Error("Kein physischer Datenträger")
    if not (info.get("Internal") is False or info.get("RemovableMedia") is True):
        raise F3Error("Nur externe Datenträger oder Wechselmedien erlaubt")
    listing = plist(["list", "-plist", disk])
    apfs = plist(["apfs", "list", "-plist"])
    found = []
    for ident in volume_ids(disk, listing, apfs):
        info = plist(["info", "-plist", ident])
        mount = info.get("MountPoint")
        if (info.get("DeviceIdentifier") != ident or not nonempty_text(mount)
                or not nonempty_text(info.get("VolumeUUID")) or info.get("Writable") is not True
                or info.get("WritableVolume") is not True or info.get("ReadOnlyVolume") is True):
            continue
        if not on_own_mount(mount):
            continue
        name = info["VolumeName"] if "VolumeName" in info else ident
        found.append({"id": ident, "uuid": info["VolumeUUID"], "name": name, "mount_point": mount,
                      "free_bytes": free_bytes(mount)})
    return found


def selected_volume(job):
    for volume in volumes(job.get("disk_id")):
        if volume["id"] == job.get("volume_id") and volume["uuid"] == job.get("volume_uuid"):
            return volume
    raise F3Error(GONE)


# ------------------------------------------------------------------ test folder

class TestDirectory:
    """The private folder ".quelmor-f3-<32 hex digits>" (0700) in the mount point."""

    def __init__(self, mount):
        self.mount = mount
        self.name = FOLDER_PREFIX + uuid.uuid4().hex
        self.path = os.path.join(mount, self.name)
        self.root = os.open(mount, DIRECTORY_FLAGS)
        self.fd = None
        try:
            self.root_identity = identity(os.fstat(self.root))
            self.check()
            os.mkdir(self.name, 0o700, dir_fd=self.root)
            self.fd = os.open(self.name, DIRECTORY_FLAGS, dir_fd=self.root)
        except BaseException:
            os.close(self.root)
            raise

    def check(self):
        try:
            now = identity(os.lstat(self.mount))
        except OSError:
            raise F3Error(REPLACED) from None
        if now != self.root_identity:
            raise F3Error(REPLACED)
        if not is_mount(self.mount):
            raise F3Error("Volume ist nicht mehr eingehängt")

    def files(self, side_files):
        """Name to size of the data files (and their "._" side files when asked for);
        anything else in the folder is an error."""
        found = {}
        for name in os.listdir(self.fd):
            status = os.stat(name, dir_fd=self.fd, follow_symlinks=False)
            if not TEST_ENTRY.fullmatch(name) or not stat.S_ISREG(status.st_mode):
                raise F3Error("Unerwarteter Eintrag im Testordner: " + name)
            if side_files or not name.startswith("._"):
                found[name] = status.st_size
        return found

    def cleanup(self):
        try:
            self.check()
            for name in self.files(True):
                try:
                    os.unlink(name, dir_fd=self.fd)
                except FileNotFoundError:
                    # Removing a data file may take its side file with it.
                    if not name.startswith("._"):
                        raise
            if identity(os.stat(self.name, dir_fd=self.root, follow_symlinks=False)) != identity(os.fstat(self.fd)):
                raise F3Error("Testordner wurde ersetzt")
            os.rmdir(self.name, dir_fd=self.root)
        finally:
            os.close(self.fd)
            os.close(self.root)


# ------------------------------------------------------------------ tool output

def speed_mib(number, unit):
    try:
        return float(number) * FACTORS.get(unit, 0) / 1048576
    except ValueError:
        return 0.0


class Output:
    """What one tool run printed: its tail and the last progress report."""

    def __init__(self):
        self.tail = ""
        self.failed = False
        self.percent = 0.0
        self.speed = 0.0

    def feed(self, chunk):
        text = chunk.decode("utf-8", "replace")
        # The last characters before the chunk: a report split over two reads is still found.
        window = self.tail[-SEARCH_BACK:] + text
        if any(marker in window for marker in FAILURE_MARKERS):
            self.failed = True
        reports = PROGRESS.findall(window)
        if reports:
            percent, speed, unit = reports[-1]
            try:
                self.percent = min(100.0, float(percent))
                self.speed = speed_mib(speed, unit)
            except ValueError:
                pass
        self.tail = (self.tail + text)[-TAIL_CHARS:]

    def average(self, phase):
        found = re.search(r"Average sequential " + phase + r" speed:\s*([0-9.]+) " + UNIT, self.tail)
        try:
            if found:
                return float(found.group(1)) * FACTORS[found.group(2)] / 1048576
        except ValueError:
            pass
        raise F3Error("F3 hat keinen vollständigen Geschwindigkeitsbericht geliefert")

    def summary(self, written):
        counts = {}
        for key in REPORT_KEYS:
            found = re.findall(re.escape(key) + r":[^\n]*\(([0-9]+) sectors?\)", self.tail)
            if len(found) != 1:
                raise F3Error("F3-Prüfbericht fehlt oder ist unvollständig: " + key)
            counts[key] = int(found[0])
        total = counts["Data OK"] + counts["Data LOST"]
        lost_parts = counts["Corrupted"] + counts["Slightly changed"] + counts["Overwritten"]
        if total * SECTOR != written or total == 0 or counts["Data LOST"] != lost_parts:
            raise F3Error("F3 hat nicht alle geschriebenen Testdaten geprüft")
        return counts


# ------------------------------------------------------------------ running a tool

def start_tool(path, folder):
    """The tool in the test folder, entered through its descriptor, never the mount path."""
    environment = dict(os.environ)
    environment["LC_ALL"] = "C"
    saved = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    child = None
    try:
        os.fchdir(folder.fd)
        child = subprocess.Popen([path, "--show-progress=1", "."], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment)
        os.fchdir(saved)
        return child
    except BaseException:
        if child is not None:
            stop(child)
        try:
            os.fchdir(saved)
        except OSError:
            pass
        raise
    finally:
        os.close(saved)


def stop(child):
    if child.poll() is None:
        child.kill()
    child.wait()
    child.stdout.close()


def progress_report(phase, target, output):
    p = output.percent
    percent = min(99, int(p / 2) + (50 if phase == "read" else 0))
    return {"kind": "f3", "phase": phase, "percent": percent, "target_bytes": target,
            "bytes_checked": int(target * p / 100), phase + "_mib_s": output.speed}


def run_tool(path, phase, folder, target, control):
    folder.check()
    child = start_tool(path, folder)
    try:
        output = Output()
        pipe = child.stdout.fileno()
        pipe_open = True
        pending = b""
        reported = None
        while pipe_open or child.poll() is None:
            watched = [control] + ([pipe] if pipe_open else [])
            ready, _, _ = select.select(watched, [], [], WAIT_SECONDS)
            for fd in ready:
                data = os.read(fd, READ_SIZE)
                if fd == control:
                    pending += data
                    if not data or CANCEL_LINE in pending:
                        raise F3Error(CANCELLED)
                    pending = pending[-CONTROL_KEEP:]
                elif data:
                    output.feed(data)
                else:
                    pipe_open = False
            now = time.monotonic()
            if reported is None or now - reported >= REPORT_SECONDS:
                folder.check()
                if output.failed:
                    raise F3Error("F3 meldet einen Ein-/Ausgabefehler: " + output.tail[-MESSAGE_TAIL:])
                emit("DSTAT", progress_report(phase, target, output))
                reported = now
        if child.wait() != 0 or output.failed:
            raise F3Error("F3 fehlgeschlagen: " + output.tail[-MESSAGE_TAIL:])
        return output
    finally:
        stop(child)


# ------------------------------------------------------------------ the test

def run(job, control):
    first = selected_volume(job)
    if first["free_bytes"] < MIN_FREE:
        raise F3Error("Mindestens 16 MiB freier Speicher erforderlich")
    folder = TestDirectory(first["mount_point"])
    error, result = None, None
    try:
        again = selected_volume(job)
        if any(again[key] != first[key] for key in ("id", "uuid", "mount_point")):
            raise F3Error("Volume hat sich geändert")
        written_by = run_tool(job["f3write"], "write", folder, first["free_bytes"], control)
        kept = folder.files(False)
        written = sum(kept.values())
        if written == 0 or written % SECTOR:
            raise F3Error("Keine vollständigen F3-Testdaten geschrieben")
        selected_volume(job)
        read_by = run_tool(job["f3read"], "read", folder, written, control)
        if folder.files(False) != kept:
            raise F3Error("Testdateien wurden während der Prüfung verändert")
        counts = read_by.summary(written)
        result = {
            "kind": "f3",
            "complete": True,
            "success": counts["Data LOST"] == 0,
            "bytes_checked": written,
            "good_bytes": counts["Data OK"] * SECTOR,
            "errors_found": counts["Data LOST"],
            "corrupted_sectors": counts["Corrupted"],
            "changed_sectors": counts["Slightly changed"],
            "overwritten_sectors": counts["Overwritten"],
            "volume": first["name"],
            "mount_point": first["mount_point"],
            "initial_free_bytes": first["free_bytes"],
            "write_mib_s": written_by.average("write"),
            "read_mib_s": read_by.average("read"),
        }
    except Exception as failure:
        error = str(failure)
    try:
        emit("DSTAT", {"kind": "f3", "phase": "cleanup", "percent": 99})
    except OSError:
        pass  # the application is gone; the test files are removed all the same
    try:
        folder.cleanup()
    except Exception as failure:
        text = "Testdateien konnten nicht entfernt werden: %s (%s)" % (folder.path, failure)
        error = text if error is None else error + "\n" + text
    if error is not None:
        raise F3Error(error)
    emit("DRESULT", result)


def main(argv):
    try:
        job = json.loads(argv[1])
        if job.get("action") == "list":
            print(json.dumps(volumes(job.get("disk_id"))), flush=True)
        else:
            run(job, 0)
            print("DONE", flush=True)
    except Exception as failure:
        sys.stderr.write(str(failure) + "\n")
        sys.stderr.flush()
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
