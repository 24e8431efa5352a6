"""The page against the real backend inside the simulated Mac (the demo world): the
variant with its program commands on the real dispatcher and its shell services
scripted, and the application itself with real services."""
import os
import unittest

from pagetest import PageTestCase, ScriptError, SimApp, simlib
from page_services import IMPORT_CORE, logged
from test_window import read_lines, start_notification_server

INTERNAL = {"disk0", "disk1", "disk3"}


def external_drives(disks):
    return {d["id"]: d["name"] for d in disks if d["id"] in ("disk4", "disk5")}


class DemoWorld(PageTestCase):
    @classmethod
    def start_key(cls):
        return (cls.__module__, "services-only")

    @classmethod
    def start_app(cls):
        return SimApp(f"{cls.__module__}-services-only")

    def test_list_disks_gives_the_external_drives_and_never_the_internal_disk(self):
        self.page.start()
        disks = self.page.invoke("list_disks")
        self.assertEqual(external_drives(disks),
                         {"disk4": "SanDisk Cruzer Blade", "disk5": "Samsung Portable SSD T7"})
        self.assertFalse(INTERNAL & {d["id"] for d in disks}, disks)
        # The dispatcher answered, not the fake (which may see the start-up's own
        # update check, timed on the real clock).
        self.assertNotIn("list_disks", self.fake.names())

    def test_get_disk_info_without_disk_id_gives_the_dispatchers_text(self):
        self.page.start()
        with self.assertRaises(ScriptError) as caught:
            self.page.invoke("get_disk_info", {})
        self.assertEqual((caught.exception.text, caught.exception.type),
                         ("invalid args `diskId` for command `get_disk_info`: "
                          "command get_disk_info missing required key diskId", "string"))

    def test_shell_services_stay_scripted(self):
        self.fake.window.inner_size = {"width": 1400, "height": 1000}
        self.page.start()
        self.assertEqual(self.page.invoke("plugin:window|inner_size"), {"width": 1400, "height": 1000})
        self.assertEqual([n for n in self.fake.names() if n != "plugin:updater|check"], ["plugin:window|inner_size"])

    def test_the_start_up_lists_the_external_drives_with_their_details_and_volume(self):
        self.page.start(storage={"language": "de"})
        lists = ["burn-disk-select", "backup-disk-select", "diagnose-disk-select"]
        self.page.wait_for("args[0].every((id) => document.getElementById(id).options.length > 1)", lists)
        self.page.eval_async(IMPORT_CORE)
        external = [d["id"] for d in self.page.invoke("list_disks")]
        self.assertIn("disk4", external)
        for select in lists:
            ids = self.page.eval("Array.from(document.getElementById(args[0]).options).slice(1)"
                                 ".map((o) => JSON.parse(o.value).id)", select)
            self.assertEqual(ids, external, select)
            self.assertFalse(INTERNAL & set(ids), select)
        self.assertEqual(logged(self.page, "burn-log"),
                         [["info", "Quelmor to USB bereit"], ["info", f"{len(external)} externe(r) USB-Stick(s) gefunden"]])

        expected = self.page.invoke("get_disk_info", {"diskId": "disk4"})
        self.page.eval_async("await core.showDiskInfo('disk4', document.getElementById('burn-disk-info'), core.logBurn);")
        self.assertIn("disk4", expected)
        self.assertEqual(self.page.eval("document.getElementById('burn-disk-info').textContent"), expected)

        volume = self.page.eval_async("""
            await core.checkVolumeInfo('disk4');
            return [core.backupState.volumeInfo,
                    document.querySelector('input[name="backup-mode"][value="filesystem"]').disabled];""")
        self.assertIn("FAT", volume[0]["filesystem"])
        self.assertFalse(volume[1])
        # Every program command reached the real dispatcher; the update check is a shell service.
        self.assertEqual([c for c in self.fake.calls() if not c.cmd.startswith("plugin:")], [])


class RealApplication(unittest.TestCase):
    def test_a_journey_with_real_services(self):
        app = SimApp(f"{__name__}-real-services", real_services=True)
        notifier, notifications = start_notification_server(app.desktop)
        try:
            page = app.page
            page.start()
            disks = page.invoke("list_disks")
            self.assertEqual(external_drives(disks),
                             {"disk4": "SanDisk Cruzer Blade", "disk5": "Samsung Portable SSD T7"})
            image = app.shared / "stick.img"
            image.write_bytes(b"QUELMOR!" * 65536)  # 512 KiB
            page.eval_async("""
                window.got = [];
                for (const name of ['operation_start', 'progress', 'burn_phase'])
                  await window.__QUELMOR__.event.listen(name, (e) => window.got.push(e.event));""")
            page.invoke("burn_iso", {"isoPath": str(image), "diskId": "disk4", "password": simlib.DEMO_PASSWORD,
                                     "verify": True, "eject": False})
            self.assertEqual(page.eval("window.got[0]"), "operation_start")
            self.assertIn("burn_phase", page.eval("window.got"))
            self.assertIsNone(page.invoke("write_text_file", {"path": str(app.shared / "log.txt"),
                                                              "content": "Brennen: fertig ✓\n"}))
            # The simulated user reaches the private desktop's bus.
            page.eval_async("await window.__QUELMOR__.notification.sendNotification("
                            "{title: 'Fertig', body: 'Brennen abgeschlossen'});")
            self.assertEqual(read_lines(notifications),
                             ['{"app_name": "Quelmor to USB", "summary": "Fertig", "body": "Brennen abgeschlossen"}'])
        finally:
            app.close()
            notifier.terminate()
            notifier.wait()
            notifier.stdout.close()
        try:
            # Written as the simulated user, readable once the sandbox has ended.
            note = app.shared / "log.txt"
            self.assertEqual((note.read_text(), os.stat(note).st_uid), ("Brennen: fertig ✓\n", simlib.USER_UID))
            result = simlib.Result(0, "", "", app.world)
            self.assertTrue(result.disk("disk4")["image_modified"])
            self.assertFalse(result.disk("disk0")["image_modified"])
            self.assertIn("run", [e.get("result") for e in result.calls("sudo")])
            logs = app.log_texts()
            self.assertTrue(logs)
            for name, text in logs.items():
                self.assertNotIn(simlib.DEMO_PASSWORD, text, name)
        finally:
            app.cleanup()


if __name__ == "__main__":
    unittest.main()
