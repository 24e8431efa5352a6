"""The page-test variant in scripted mode, on the page that src/ ships: the bridge
to the fake backend, the fake's services, events and clock, the console recorder,
the asset override and the test documents."""
import datetime
import json
import unittest

from pagetest import DEFAULT_NOW, PageTestCase, ScriptError

PASSWORDS = {"password": "geheim-Admin-1", "encryptionPassword": "geheim-Volume-2"}
EVENT_NAMES = ["operation_start", "progress", "burn_phase", "diagnose_progress", "menu-action"]


class ScriptedBridge(PageTestCase):
    def test_an_invoke_answered_by_the_test_round_trips(self):
        disks = [{"id": "disk4", "name": "SanDisk Cruzer Blade", "size": "67.1 MB", "bytes": 67108864}]
        self.fake.on("list_disks", disks)
        self.fake.on("get_disk_info", lambda args: f"Gerät: {args['diskId']}\nProtokoll: USB")
        self.page.start()
        # Key order survives both ways across the bridge.
        text = self.page.eval_async("return JSON.stringify(await window.__QUELMOR__.core.invoke('list_disks'));")
        self.assertEqual(text, json.dumps(disks, separators=(",", ":")))
        self.assertEqual(self.page.invoke("get_disk_info", {"diskId": "disk4"}), "Gerät: disk4\nProtokoll: USB")
        call = self.fake.calls("get_disk_info")[0]
        self.assertEqual((call.args, call.window), ({"diskId": "disk4"}, "main"))
        # The page's own start sets the menu language; the rest waits for the fake clock.
        self.assertEqual([n for n in self.fake.names() if n != "set_menu_language"], ["list_disks", "get_disk_info"])

    def test_a_rejection_arrives_as_the_plain_text(self):
        self.fake.on("repair_disk", error="Disk disk4 wird gerade verwendet")
        self.page.start()
        with self.assertRaises(ScriptError) as caught:
            self.page.invoke("repair_disk", {"diskId": "disk4"})
        self.assertEqual(caught.exception.type, "string")
        self.assertEqual(caught.exception.text, "Disk disk4 wird gerade verwendet")

    def test_a_held_reply_settles_only_when_the_test_releases_it(self):
        self.fake.hold("burn_iso")
        self.fake.on("cancel_burn", None)
        self.page.start()
        burn = self.page.promise("window.__QUELMOR__.core.invoke('burn_iso', args[0])",
                                 {"isoPath": "/Users/quelmor/a.iso", "diskId": "disk4"})
        call = self.fake.wait_call("burn_iso")
        # Other calls go on while one is held (a cancel during a write).
        self.assertIsNone(self.page.invoke("cancel_burn"))
        self.page.barrier()
        self.assertEqual(burn.state()["state"], "pending")
        call.reject("Brennvorgang abgebrochen")
        with self.assertRaises(ScriptError) as caught:
            burn.result()
        self.assertEqual(caught.exception.text, "Brennvorgang abgebrochen")

    def test_twenty_events_in_one_burst_arrive_in_order(self):
        self.page.start()
        self.page.eval_async("""
            window.got = [];
            for (const name of args[0])
              await window.__QUELMOR__.event.listen(name, (e) => window.got.push([e.event, e.payload]));""",
                             EVENT_NAMES)
        sent = [[EVENT_NAMES[i % 5], {"operationId": 7, "percent": i * 5}] for i in range(20)]
        for name, payload in sent:
            self.fake.emit(name, payload)
        self.page.wait_for("window.got.length >= 20")
        self.assertEqual(self.page.eval("window.got"), sent)

    def test_a_scripted_save_dialog_while_the_file_service_stays_refused(self):
        self.fake.dialogs.next_save("/Users/quelmor/Backups/stick.img")
        self.page.start()
        path = self.page.eval_async(
            "return await window.__QUELMOR__.dialog.save({defaultPath: 'stick.img', title: 'Backup speichern'});")
        self.assertEqual(path, "/Users/quelmor/Backups/stick.img")
        self.assertEqual(self.fake.dialogs.file_dialogs,
                         [{"defaultPath": "stick.img", "title": "Backup speichern", "dialog": "save"}])
        with self.assertRaises(ScriptError) as caught:
            self.page.invoke("plugin:fs|read_file", {"path": "/etc/passwd"})
        self.assertEqual(caught.exception.text, "plugin:fs|read_file not allowed on window `main`")
        self.assertNotIn("plugin:fs|read_file", self.fake.names())

    def test_messages_on_an_update_download_reach_on_event_in_order(self):
        install = """
            const update = await window.__QUELMOR__.updater.check();
            const events = [];
            let outcome;
            try {
              await update.downloadAndInstall((e) => events.push(e));
              outcome = 'installed';
            } catch (e) {
              outcome = `${typeof e}: ${e}`;
            }
            return {version: update.version, current: update.currentVersion, events, outcome};"""
        started = {"event": "Started", "data": {"contentLength": 600}}
        progress = [{"event": "Progress", "data": {"chunkLength": n}} for n in (100, 200, 300)]
        for error, outcome in ((None, "installed"), ("Signatur ungültig", "string: Signatur ungültig")):
            with self.subTest(error=error):
                self.fake.reset()
                self.fake.updater.offer("1.5.0", body="Neue Prüfungen")
                self.fake.updater.download(chunks=[100, 200, 300], content_length=600, error=error)
                self.page.start()
                self.assertEqual(self.page.eval_async(install),
                                 {"version": "1.5.0", "current": "1.4.18", "events": [started, *progress],
                                  "outcome": outcome})

    def test_an_update_download_driven_by_hand(self):
        self.fake.updater.offer("1.5.0")
        self.fake.hold("plugin:updater|download_and_install")
        self.page.start()
        self.page.eval_async("""
            const update = await window.__QUELMOR__.updater.check();
            window.events = [];
            window.install = window.__PAGE_TEST__.track(update.downloadAndInstall((e) => window.events.push(e)));""")
        call = self.fake.wait_call("plugin:updater|download_and_install")
        self.assertEqual(call.args["rid"], 1)
        call.send({"event": "Started", "data": {}})
        call.send({"event": "Progress", "data": {"chunkLength": 4096}})
        self.page.wait_for("window.events.length === 2")
        self.assertEqual(self.page.eval("window.__PAGE_TEST__.promises.get(window.install).state"), "pending")
        call.resolve(None)
        self.page.wait_for("window.__PAGE_TEST__.promises.get(window.install).state === 'fulfilled'")
        self.assertEqual(self.page.eval("window.events"),
                         [{"event": "Started", "data": {}}, {"event": "Progress", "data": {"chunkLength": 4096}}])

    def test_the_service_models_answer_what_the_client_script_sends(self):
        self.fake.notifications.permission = False
        self.fake.notifications.request_answer = "denied"
        self.fake.window.inner_size = {"width": 1800, "height": 1800}
        self.fake.window.outer_position = {"x": 200, "y": 100}
        self.fake.window.scale_factor = 2.0
        self.fake.dialogs.next_message(False)
        self.fake.dialogs.next_open(["/Users/quelmor/a.iso", "/Users/quelmor/b.img"])
        self.page.start()
        got = self.page.eval_async("""
            const api = window.__QUELMOR__;
            const w = api.window.getCurrentWindow();
            const out = {};
            out.granted = await api.notification.isPermissionGranted();
            out.request = await api.notification.requestPermission();
            await api.notification.sendNotification({title: 'Fertig', body: 'Brennen abgeschlossen'});
            await w.setProgressBar({status: 'normal', progress: 40});
            await w.setProgressBar({status: 'none'});
            out.geometry = [await w.innerSize(), await w.outerPosition(), await w.scaleFactor()];
            await api.opener.openUrl('https://example.org/hilfe');
            const help = new api.webviewWindow.WebviewWindow('help', {url: 'help.html', title: 'Hilfe'});
            out.created = await new Promise((r) => {
              help.once('created', () => r(true));
              help.once('error', (e) => r(e.payload));
            });
            out.install = await api.dialog.ask('Jetzt installieren?', {title: 'Updates', okLabel: 'Installieren',
                                                                     cancelLabel: 'Später'});
            out.info = await api.dialog.message('Diese Version ist aktuell.', {title: 'Updates', kind: 'info'});
            out.files = await api.dialog.open({multiple: true, filters: [{name: 'Images', extensions: ['iso', 'img']}]});
            out.version = await api.app.getVersion();
            return out;""")
        self.assertEqual(got, {
            "granted": False, "request": "denied",
            "geometry": [{"width": 1800, "height": 1800}, {"x": 200, "y": 100}, 2],
            "created": True, "install": False, "info": True,
            "files": ["/Users/quelmor/a.iso", "/Users/quelmor/b.img"], "version": "1.4.18"})
        self.assertEqual(self.fake.notifications.sent, [{"title": "Fertig", "body": "Brennen abgeschlossen"}])
        self.assertEqual(self.fake.dock.states, [{"status": "normal", "progress": 40}, {"status": "none"}])
        self.assertEqual(self.fake.opener.opened, ["https://example.org/hilfe"])
        self.assertEqual(self.fake.webviews.created, [{"url": "help.html", "title": "Hilfe", "label": "help"}])
        self.assertEqual(self.fake.dialogs.messages, [
            {"message": "Jetzt installieren?", "title": "Updates", "kind": None, "okLabel": "Installieren",
             "cancelLabel": "Später", "buttons": "OkCancel"},
            {"message": "Diese Version ist aktuell.", "title": "Updates", "kind": "info", "okLabel": None,
             "buttons": "Ok"}])

    def test_the_test_fires_the_windows_geometry_and_drag_events(self):
        self.page.start()
        self.page.eval_async("""
            const w = window.__QUELMOR__.window.getCurrentWindow();
            window.got = [];
            await w.onResized((e) => window.got.push(['resized', e.payload]));
            await w.onMoved((e) => window.got.push(['moved', e.payload]));
            await w.onDragDropEvent((e) => window.got.push([e.event, e.payload.type, e.payload.paths]));""")
        self.fake.window.resize(1000, 800)
        self.fake.window.move(40, 30)
        self.fake.window.drag_enter()
        self.fake.window.drag_leave()
        self.fake.window.drop(["/Users/quelmor/a.iso", "/Users/quelmor/b.iso"])
        self.page.wait_for("window.got.length >= 5")
        self.assertEqual(self.page.eval("window.got"), [
            ["resized", {"width": 1000, "height": 800}], ["moved", {"x": 40, "y": 30}],
            ["window://drag-enter/main", "enter", []], ["window://drag-leave/main", "leave", None],
            ["window://drag-drop/main", "drop", ["/Users/quelmor/a.iso", "/Users/quelmor/b.iso"]]])
        self.assertEqual(self.page.invoke("plugin:window|inner_size"), {"width": 1000, "height": 800})

    def test_a_call_the_test_did_not_script_fails_the_test_naming_it(self):
        page, fake = self.page, self.fake

        class Inner(PageTestCase):
            def test_erase(self):
                page.start()
                with self.assertRaises(ScriptError):
                    page.invoke("secure_erase", {"diskId": "disk4", "level": 1, **PASSWORDS})

        Inner.app, Inner.page, Inner.fake = self.app, page, fake
        result = unittest.TestResult()
        Inner("test_erase").run(result)
        self.assertEqual((result.testsRun, len(result.errors), len(result.failures)), (1, 0, 1))
        text = result.failures[0][1]
        self.assertIn("the page made a call the test did not script: Call(secure_erase", text)
        self.assertIn('"password": "***"', text)
        self.assertNotIn(PASSWORDS["password"], text)
        fake.reset()

    def test_the_trace_and_the_call_log_show_no_password(self):
        self.fake.on("format_disk", "formatiert")
        self.page.start()
        args = {"diskId": "disk4", "filesystem": "ExFAT", "name": "STICK", "scheme": "GPT", "encrypted": True,
                **PASSWORDS}
        self.assertEqual(self.page.invoke("format_disk", args), "formatiert")
        call = self.fake.calls("format_disk")[0]
        self.assertEqual(call.args, args)  # the test itself may check what the page sent
        self.assertIn('"encryptionPassword": "***"', repr(call))
        trace = self.app.log_texts()["trace.log"]
        self.assertIn('"cmd": "format_disk"', trace)
        self.assertIn('"password": "***"', trace)
        for secret in PASSWORDS.values():
            self.assertNotIn(secret, repr(call) + trace)

    def test_a_later_page_script_that_wraps_what_the_client_script_calls_never_sees_the_token(self):
        disks = [{"id": "disk4", "name": "SanDisk Cruzer Blade", "size": "67.1 MB", "bytes": 67108864}]
        self.fake.on("list_disks", disks)
        self.page.start()
        got = self.page.eval_async("""
            const handler = window.webkit.messageHandlers.quelmor_ipc;
            const realPost = Object.getPrototypeOf(handler).postMessage;
            const realStringify = JSON.stringify, realApply = Reflect.apply;
            const seen = [];
            let busy = false;
            // Strings as they are; of objects only their own keys and the token's value,
            // read without running any getter.
            const record = (via, value) => {
              if (busy) return;
              busy = true;
              try {
                if (typeof value === 'string') seen.push([via, value]);
                else if (value !== null && (typeof value === 'object' || typeof value === 'function')) {
                  const own = Object.getOwnPropertyDescriptor(value, 'token');
                  if (own) seen.push([via, realStringify({token: own.value})]);
                }
              } catch (e) {
              } finally {
                busy = false;
              }
            };
            const wrap = (owner, key, via) => {
              const original = owner[key];
              owner[key] = function (...args) {
                record(via, this);
                args.forEach((a) => record(via, a));
                return realApply(original, this, args);
              };
            };
            wrap(JSON, 'stringify', 'JSON.stringify');
            wrap(JSON, 'parse', 'JSON.parse');
            wrap(Object.getPrototypeOf(handler), 'postMessage', 'postMessage of the prototype');
            try { wrap(handler, 'postMessage', 'postMessage of the handler'); } catch (e) {}
            wrap(Function.prototype, 'call', 'Function.prototype.call');
            wrap(Function.prototype, 'apply', 'Function.prototype.apply');
            wrap(Function.prototype, 'bind', 'Function.prototype.bind');
            wrap(Promise.prototype, 'then', 'Promise.prototype.then');
            wrap(String.prototype, 'concat', 'String.prototype.concat');
            Object.defineProperty(Object.prototype, 'toJSON', {
              configurable: true, get() { record('Object.prototype.toJSON', this); return undefined; }});
            let reply;
            try {
              reply = await window.__QUELMOR__.core.invoke('list_disks', {probe: 'x'});
            } finally {
              delete Object.prototype.toJSON;
            }
            // A token seen by the wrappers would sign a post of the page's own.
            const leaks = [];
            for (const [via, text] of seen) {
              const match = /"token":"([^"]+)"/.exec(text);
              if (!match) continue;
              let answer;
              try {
                await realApply(realPost, handler, [realStringify({cmd: 'list_disks', args: {}, token: match[1]})]);
                answer = 'accepted';
              } catch (e) {
                answer = e.message;
              }
              leaks.push([via, answer]);
            }
            return {reply, leaks};""")
        self.assertEqual(got, {"reply": disks, "leaks": []})
        self.assertEqual([call.args for call in self.fake.calls("list_disks")], [{"probe": "x"}])

    def test_a_console_line_of_the_page_is_captured(self):
        self.page.start()
        self.page.run("console.warn('Laufwerk', 4, {id: 'disk4'});")
        # A listener that throws: the client script reports it on the console.
        self.page.eval_async("await window.__QUELMOR__.event.listen('progress', () => {"
                             " throw new Error('kaputt'); });")
        self.fake.emit("progress", {"percent": 1})
        self.page.wait_for("window.__PAGE_TEST__.console.length >= 2")
        self.assertEqual(self.page.console(), [{"level": "warn", "text": 'Laufwerk 4 {"id":"disk4"}'},
                                               {"level": "error", "text": "Error: kaputt"}])

    def test_each_start_has_only_the_local_storage_the_test_sets(self):
        # The page itself stores the language and theme it starts with.
        started = "document.documentElement.hasAttribute('data-theme') && Object.assign({}, localStorage)"
        self.page.start(storage={"language": "en", "recentIsoFiles": ["/Users/quelmor/a.iso"]})
        self.assertEqual(self.page.wait_for(started),
                         {"language": "en", "recentIsoFiles": '["/Users/quelmor/a.iso"]', "theme": "light"})
        self.page.run("localStorage.setItem('theme', 'dark'); localStorage.setItem('language', 'de');")
        self.page.start()
        self.assertEqual(self.page.wait_for(started), {"language": "en", "theme": "light"})


class ElementsAndPrompts(PageTestCase):
    def test_elements_take_clicks_and_keys(self):
        self.page.start()
        self.page.run("""
            document.body.insertAdjacentHTML('beforeend',
              '<input id="pw" type="password" value="alt"><button id="ok" disabled>OK</button>' +
              '<p id="said" class="quiet" style="display:none"></p>');
            const pw = document.getElementById('pw'), ok = document.getElementById('ok');
            pw.addEventListener('input', () => { ok.disabled = pw.value === ''; });
            ok.addEventListener('click', () => {
              const said = document.getElementById('said');
              said.textContent = 'Länge ' + pw.value.length;
              said.style.display = 'block';
            });""")
        ok = self.page.find("#ok")
        self.assertEqual((ok.enabled(), self.page.visible("#said")), (False, False))
        self.page.type("#pw", "geheim ✓")
        self.assertEqual(self.page.find("#pw").prop("value"), "geheim ✓")
        self.assertTrue(ok.enabled())
        self.page.click("#ok")
        self.assertEqual((self.page.text("#said"), self.page.visible("#said")), ("Länge 8", True))
        self.assertEqual(self.page.find("#said").attribute("class"), "quiet")

    def test_the_web_views_own_alert_confirm_and_prompt(self):
        self.page.start()
        ask = "window.__PAGE_TEST__.realSetTimeout(() => { window.answer = %s; }, 0);"
        for question, act, answer in (("confirm('Löschen?')", "dismiss", False),
                                      ("confirm('Löschen?')", "accept", True),
                                      ("prompt('Name?', 'STICK')", "type", "USB-STICK"),
                                      ("alert('Fertig.')", "accept", None)):
            with self.subTest(question=question, act=act):
                self.page.run("window.answer = 'open';" + ask % question)
                text = self.page.wait_for_prompt()
                self.assertEqual(text, question.split("'")[1])
                if act == "dismiss":
                    self.page.driver.dismiss_alert()
                else:
                    if act == "type":
                        self.page.driver.send_alert_text("USB-STICK")
                    self.page.driver.accept_alert()
                self.assertEqual(self.page.wait_for("window.answer !== 'open' ? [window.answer] : null"), [answer])


class FakeClock(PageTestCase):
    def test_timers_fire_only_when_the_test_advances_the_clock(self):
        self.page.start()
        for delay in (100, 500, 1500, 2000):
            with self.subTest(delay=delay):
                fired = self.page.promise("new Promise((resolve) => setTimeout(() => resolve(Date.now()), args[0]))",
                                          delay)
                start = self.page.eval("Date.now()")
                self.page.advance(delay - 1)
                self.assertTrue(fired.pending())
                self.page.advance(1)
                self.assertEqual(fired.result(), start + delay)

    def test_new_date_gives_the_tests_time(self):
        christmas = datetime.datetime(2024, 12, 24, 17, 45, 30, tzinfo=datetime.timezone.utc)
        self.page.start(now=christmas)
        self.assertEqual(self.page.eval("[new Date().toISOString(), Date.now(), performance.now()]"),
                         ["2024-12-24T17:45:30.000Z", int(christmas.timestamp() * 1000), 0])
        self.page.advance(2500)
        self.assertEqual(self.page.eval("[new Date().toISOString(), performance.now()]"),
                         ["2024-12-24T17:45:32.500Z", 2500])
        self.page.set_time(DEFAULT_NOW)
        self.assertEqual(self.page.eval("new Date().toISOString()"), "2025-06-02T08:30:00.000Z")

    def test_an_interval_repeats_and_a_cleared_timer_never_fires(self):
        self.page.start()
        # The page's start-up sets its own timer once its language module has started.
        self.fake.wait_call("set_menu_language")
        self.page.run("""
            window.ticks = [];
            const id = setInterval(() => window.ticks.push(performance.now()), 500);
            setTimeout(() => clearInterval(id), 1600);
            clearTimeout(setTimeout(() => window.ticks.push('cleared'), 100));""")
        self.page.advance(3000)
        self.assertEqual(self.page.eval("window.ticks"), [500, 1000, 1500])
        self.assertEqual(self.page.timers(), [])


class AssetsAndDocuments(PageTestCase):
    FETCH = "const r = await fetch(args[0]); return {type: r.headers.get('Content-Type'), text: await r.text()};"

    def test_the_asset_override_makes_a_fetch_fail(self):
        self.page.start()
        main_page = self.page.eval_async(self.FETCH, "/index.html")
        # Without the override an asset is served, and the shell's fallback answers a
        # path it lacks with the main page.
        self.assertEqual(self.page.eval_async(self.FETCH, "/forensic.css")["type"], "text/css")
        self.assertEqual(self.page.eval_async(self.FETCH, "/no-such-sheet.css"), main_page)
        self.assertIn("<title>Quelmor to USB</title>", main_page["text"])
        self.fake.fail_assets("/forensic.css")
        with self.assertRaises(ScriptError):
            self.page.eval_async(self.FETCH, "/forensic.css?v=1")
        self.assertEqual(self.page.eval_async(self.FETCH, "/index.html"), main_page)

    def test_a_test_document_runs_its_inline_script(self):
        self.page.open_document("report.html", """<!DOCTYPE html>
            <html><head><meta charset="utf-8"><title>Forensischer Bericht</title></head>
            <body><p id="out">nicht gelaufen</p>
            <script>document.getElementById('out').textContent = 'gelaufen, Brücke: ' + typeof window.__QUELMOR__;</script>
            </body></html>""")
        self.assertEqual(self.page.text("#out"), "gelaufen, Brücke: undefined")
        self.assertEqual(self.page.eval("document.title"), "Forensischer Bericht")


if __name__ == "__main__":
    unittest.main()
