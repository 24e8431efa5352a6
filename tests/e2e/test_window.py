"""Smoke tests of the real application window under Xvfb, driven through
WebKitWebDriver: the policy, the asset protocol, the IPC bridge, events, the grants
and the restored window geometry."""
import argparse
import json
import os
import select
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Desktop  # noqa: E402
from webdriver import WAIT, Driver, WebDriverError  # noqa: E402

TEST_BINARY = None
APP_BINARY = None
APP_ORIGIN = "quelmor://localhost"
STATE_DIR = ("Library", "Application Support", "com.quelmor.usb")
HERE = os.path.dirname(os.path.abspath(__file__))


def install_default_browser(desktop):
    """Makes a recorder the desktop's default handler of web and mail addresses;
    returns the file it appends each address to."""
    record = os.path.join(desktop.home, "opened-urls")
    recorder = os.path.join(desktop.home, "record-url")
    with open(recorder, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
    os.chmod(recorder, 0o755)
    env = desktop.env()
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    schemes = ("http", "https", "mailto", "tel")
    with open(os.path.join(apps, "quelmor-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
                f"Exec={recorder} %u\nMimeType=" + "".join(f"x-scheme-handler/{s};" for s in schemes) + "\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" +
                "".join(f"x-scheme-handler/{s}=quelmor-test-browser.desktop\n" for s in schemes))
    return record


def start_notification_server(desktop):
    record = os.path.join(desktop.home, "notifications.jsonl")
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "notification_server.py"), record],
                            env=desktop.env(), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    if proc.stdout.readline().strip() != b"ready":
        proc.kill()
        raise RuntimeError("the notification server did not start")
    return proc, record


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def wait_for(predicate, timeout=WAIT, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def read_line(pipe, what):
    """The next line a helper process prints, within the ceiling."""
    if not select.select([pipe], [], [], WAIT)[0]:
        raise AssertionError(f"timed out after {WAIT:g} s waiting for {what}")
    return pipe.readline().strip()


class WindowSmoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.opened = install_default_browser(cls.desktop)
        cls.notifier, cls.notifications = start_notification_server(cls.desktop)
        cls.log = open(os.path.join(cls.desktop.home, "driver.log"), "w")
        cls.driver = Driver(TEST_BINARY, env=cls.desktop.env(), log=cls.log)
        cls.d = cls.driver

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.log.close()
        cls.notifier.terminate()
        cls.notifier.wait()
        cls.notifier.stdout.close()
        cls.desktop.close()

    def setUp(self):
        if self.d.url() != f"{APP_ORIGIN}/index.html":
            self.d.navigate(f"{APP_ORIGIN}/index.html")
        wait_for(lambda: self.d.execute("return document.readyState === 'complete' && !!window.moduleResult"),
                 what="the test page")

    def invoke(self, cmd, args=None):
        return self.d.execute_async("return await window.__QUELMOR__.core.invoke(args[0], args[1]);", cmd, args or {})

    def invoke_error(self, cmd, args=None):
        with self.assertRaises(WebDriverError) as caught:
            self.invoke(cmd, args)
        return str(caught.exception).removeprefix("script failed: ")

    def test_policy_blocks_the_inline_script(self):
        self.assertIsNone(self.d.execute("return window.inlineRan === undefined ? null : window.inlineRan"))
        violations = self.d.execute("return window.violations")
        self.assertTrue(any(v["directive"].startswith("script-src") for v in violations), violations)

    def test_module_import_and_json_fetch_over_the_app_scheme(self):
        result = self.d.execute_async("return await window.moduleResult;")
        self.assertEqual(result["answer"], 42)
        self.assertEqual(result["data"], {"zeta": 1, "alpha": "ä"})
        self.assertTrue(result["contentType"].startswith("application/json"))

    def test_program_command_round_trips_and_errors_arrive_as_plain_text(self):
        self.assertIsNone(self.invoke("save_window_state", {"width": 1234, "height": 777, "x": -5, "y": 40}))
        # Key order of the record survives the bridge.
        text = self.d.execute_async(
            "return JSON.stringify(await window.__QUELMOR__.core.invoke('get_window_state', {}));")
        self.assertEqual(text, '{"width":1234,"height":777,"x":-5,"y":40}')
        self.assertEqual(self.invoke_error("save_window_state", {"width": 1}),
                         "invalid args `height` for command `save_window_state`: "
                         "command save_window_state missing required key height")
        self.assertEqual(self.invoke_error("no_such_command"), "Command no_such_command not found")
        # The rejection is the text itself, not an Error object.
        kind = self.d.execute_async(
            "try { await window.__QUELMOR__.core.invoke('no_such_command', {}); } catch (e) { return typeof e; }")
        self.assertEqual(kind, "string")

    def test_events_emitted_in_a_burst_from_a_worker_arrive_in_order(self):
        # The page waits for all 300 under the ceiling and returns what it has got by then.
        got = self.d.execute_async("""
            const api = window.__QUELMOR__;
            const got = [];
            const off = await api.event.listen('burst', (e) => got.push(e.payload));
            await api.core.invoke('e2e_emit_burst', { event: 'burst', count: 300 });
            const start = Date.now();
            while (got.length < 300 && Date.now() - start < args[0]) await new Promise((r) => setTimeout(r, 20));
            off();
            return got;""", WAIT * 1000, timeout=2 * WAIT)
        self.assertEqual(got, list(range(300)))

    def test_events_reach_only_listeners_and_stop_after_unlisten(self):
        # Events arrive in the order they were emitted: once a barrier event emitted
        # after them has arrived, the events before it have arrived or never will.
        got = self.d.execute_async("""
            const api = window.__QUELMOR__;
            const got = [];
            const passed = [];
            const off = await api.event.listen('page-event', (e) => got.push(e.payload));
            const offBarrier = await api.event.listen('barrier', (e) => passed.push(e.payload));
            const barrier = async (n) => {
              await api.event.emit('barrier', n);
              const start = Date.now();
              while (!passed.includes(n)) {
                if (Date.now() - start > args[0]) throw new Error('timed out waiting for barrier event ' + n);
                await new Promise((r) => setTimeout(r, 20));
              }
            };
            try {
              await api.event.emit('page-event', { n: 1 });
              await api.event.emit('other-event', { n: 2 });
              await barrier(1);
              off();
              await api.event.emit('page-event', { n: 3 });
              await barrier(2);
            } finally {
              offBarrier();
            }
            return got;""", WAIT * 1000, timeout=2 * WAIT)
        self.assertEqual(got, [{"n": 1}])

    def test_shell_calls_outside_the_grants_are_refused(self):
        for cmd in ("plugin:fs|read_file", "plugin:window|close", "plugin:window|set_size", "plugin:shell|execute",
                    "plugin:clipboard|read_text", "plugin:http|fetch"):
            self.assertEqual(self.invoke_error(cmd, {}), f"{cmd} not allowed on window `main`", cmd)
        # Granted but not a service the pages use: still refused.
        self.assertEqual(self.invoke_error("plugin:tray|new", {}), "plugin:tray|new is not available")
        # The label comes from the calling window, never from the page.
        err = self.invoke_error("plugin:updater|check", {"label": "help"})
        self.assertNotIn("not allowed", err)

    def test_windows_created_at_run_time_get_only_their_grants(self):
        outdir = os.path.join(self.desktop.home, "probes")
        os.makedirs(outdir, exist_ok=True)
        reports = {}
        for label in ("help", "other"):
            out = os.path.join(outdir, label + ".json")
            self.d.execute_async(
                "return await window.__QUELMOR__.core.invoke('plugin:webview|create_webview_window', "
                "{options: {label: args[0], url: 'window-probe.html?out=' + encodeURIComponent(args[1]),"
                " title: 'probe', width: 700, height: 800, center: true}});", label, out)
            wait_for(lambda: os.path.exists(out) and os.path.getsize(out) > 0, what=f"the {label} probe")
            with open(out) as f:
                reports[label] = json.load(f)
        help_, other = reports["help"], reports["other"]
        self.assertEqual(help_["label"], "help")
        self.assertEqual(help_["updaterCheck"], {"error": "plugin:updater|check not allowed on window `help`"})
        self.assertEqual(help_["innerSize"], {"ok": {"width": 700, "height": 800}})
        self.assertEqual(help_["listen"], {"ok": "listening"})
        self.assertIn("ok", help_["command"])
        self.assertEqual(other["listen"], {"error": "plugin:event|listen not allowed on window `other`"})
        self.assertEqual(other["innerSize"], {"error": "plugin:window|inner_size not allowed on window `other`"})
        self.assertIn("ok", other["command"])
        # Labels are unique: a second help window is refused and the first stays.
        self.assertEqual(
            self.invoke_error("plugin:webview|create_webview_window", {"options": {"label": "help", "url": "index.html"}}),
            "a window with label `help` already exists")
        # A created window shows our own pages only.
        self.assertEqual(
            self.invoke_error("plugin:webview|create_webview_window",
                              {"options": {"label": "outside", "url": "https://example.invalid/"}}),
            "a window may only show the application's own pages")

    def test_a_page_outside_the_app_scheme_cannot_invoke(self):
        self.d.navigate("foreign:page")
        self.assertEqual(self.d.url(), "foreign:page")
        self.assertTrue(self.d.execute("return typeof window.__QUELMOR__ === 'undefined'"))
        for cmd in ("get_window_state", "plugin:window|inner_size", "plugin:event|listen"):
            err = self.d.execute_async(
                "try { await window.webkit.messageHandlers.quelmor_ipc.postMessage("
                "JSON.stringify({cmd: args[0], args: {event: 'x'}})); return 'answered'; }"
                " catch (e) { return e.message; }", cmd)
            self.assertEqual(err, "IPC is open only to the application's own pages", cmd)

    def test_a_frame_inside_our_page_cannot_invoke(self):
        # The top-level page is ours; a frame in it is not. A sandboxed frame has an
        # origin of its own and runs scripts, yet cannot sign a message.
        self.d.execute("""
            const f = document.createElement('iframe');
            f.id = 'probe-frame';
            f.setAttribute('sandbox', 'allow-scripts');
            f.srcdoc = '<p>inside</p>';
            document.body.appendChild(f);""")
        wait_for(lambda: self.d.execute(
            "const f = document.getElementById('probe-frame'); return !!f && f.contentDocument === null"),
            what="the sandboxed frame")
        post = ("try { await window.webkit.messageHandlers.quelmor_ipc.postMessage(JSON.stringify("
                "{cmd: args[0], args: {}, token: args[1]})); return 'answered'; } catch (e) { return e.message; }")
        try:
            self.d.switch_to_frame(0)
            self.assertEqual(self.d.execute("return document.body.textContent"), "inside")
            self.assertTrue(self.d.execute("return typeof window.__QUELMOR__ === 'undefined'"))
            for token in (None, "", "0" * 32):
                self.assertEqual(self.d.execute_async(post, "get_window_state", token),
                                 "IPC is open only to the application's own pages", token)
        finally:
            self.d.switch_to_top()
            self.d.execute("document.getElementById('probe-frame').remove()")
        # The page's own scripts go through the client script, which signs.
        self.assertEqual(self.d.execute_async(post, "get_window_state", None),
                         "IPC is open only to the application's own pages", "a raw post from the top frame")
        state = self.invoke("get_window_state")
        self.assertTrue(state is None or "width" in state, state)

    def test_the_main_frame_stays_inside_the_app_scheme(self):
        for target in ("https://example.invalid/", "data:text/html,<p>x</p>"):
            # A click starts the navigation at once (an address set on `location` waits
            # for a timer): its policy question reaches the shell before the call that
            # follows it, and the answer comes back first. By then an admitted navigation
            # has asked the page to unload or shows its address.
            left = self.d.execute_async("""
                window.unloading = false;
                window.addEventListener('beforeunload', () => { window.unloading = true; }, { once: true });
                const a = document.createElement('a');
                a.href = args[0];
                a.click();
                await window.__QUELMOR__.core.invoke('get_window_state', {});
                return window.unloading;""", target)
            self.assertEqual((left, self.d.url()), (False, f"{APP_ORIGIN}/index.html"), target)
        # Inside the scheme, navigation works and the bridge comes with the new page.
        self.d.execute("location.href = 'window-probe.html?out=';")
        wait_for(lambda: self.d.url().startswith(f"{APP_ORIGIN}/window-probe.html"), what="navigation")
        wait_for(lambda: self.d.execute("return typeof window.__QUELMOR__ === 'object'"), what="the bridge")

    def test_a_notification_reaches_the_notification_server(self):
        answers = self.d.execute_async("""
            const n = window.__QUELMOR__.notification;
            return [await n.isPermissionGranted(), await n.requestPermission(),
                    await n.sendNotification({ title: 'Fertig', body: 'Das Image wurde geschrieben ✓' })];""")
        self.assertEqual(answers, [True, "granted", None])
        line = wait_for(lambda: read_lines(self.notifications), what="the notification")[-1]
        self.assertEqual(json.loads(line),
                         {"app_name": "Quelmor to USB", "summary": "Fertig", "body": "Das Image wurde geschrieben ✓"})

    def test_open_url_refuses_file_addresses_and_opens_https_ones(self):
        before = len(read_lines(self.opened))
        self.assertEqual(self.invoke_error("plugin:opener|open_url", {"url": "file:///etc/passwd"}),
                         "plugin:opener|open_url not allowed on window `main`")
        self.assertIsNone(self.invoke("plugin:opener|open_url", {"url": "https://example.org/quelmor?x=1"}))
        wait_for(lambda: len(read_lines(self.opened)) > before, what="the default browser")
        self.assertEqual(read_lines(self.opened)[before:], ["https://example.org/quelmor?x=1"])

    def test_a_link_asking_for_a_new_window_opens_in_the_default_application(self):
        before = len(read_lines(self.opened))
        self.d.execute("""
            const a = document.createElement('a');
            a.id = 'outside'; a.href = 'https://example.org/new-window'; a.target = '_blank';
            a.textContent = 'outside link';
            document.body.prepend(a);""")
        element = self.d.cmd("POST", "/element", {"using": "css selector", "value": "#outside"})
        self.d.cmd("POST", f"/element/{list(element.values())[0]}/click", {})
        wait_for(lambda: len(read_lines(self.opened)) > before, what="the default browser")
        self.assertEqual(read_lines(self.opened)[before:], ["https://example.org/new-window"])
        self.assertEqual(self.d.url(), f"{APP_ORIGIN}/index.html")

    def test_a_menu_accelerator_reaches_the_page(self):
        self.d.execute_async("""
            window.menuActions = [];
            await window.__QUELMOR__.event.listen('menu-action', (e) => window.menuActions.push(e.payload));""")
        # Real key presses through the X server: the driver's own key events go
        # straight into the page and never meet the window's accelerators.
        env = self.desktop.env()
        windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quelmor to USB$"], env=env,
                                 capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(len(windows), 1, windows)
        subprocess.run(["xdotool", "windowfocus", "--sync", windows[0], "key", "--clearmodifiers", "ctrl+1"],
                       env=env, check=True, timeout=WAIT)
        actions = wait_for(lambda: self.d.execute("return window.menuActions.length ? window.menuActions : null"),
                           what="the menu action")
        self.assertEqual(actions, ["tab_burn"])

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.desktop.env(), capture_output=True, text=True,
                              check=True, timeout=WAIT).stdout.split()

    def transients_of(self, window):
        """The visible windows that declare themselves transient for `window`."""
        found = []
        for candidate in self.xdotool("search", "--onlyvisible", "--name", ""):
            prop = subprocess.run(["xprop", "-id", candidate, "WM_TRANSIENT_FOR"], env=self.desktop.env(),
                                  capture_output=True, text=True, timeout=WAIT).stdout
            if prop.strip().endswith("#") or "window id #" not in prop:
                continue
            if int(prop.split("#")[-1].strip(), 16) == int(window):
                found.append(candidate)
        return found

    def test_a_question_dialog_answers_with_the_button_chosen(self):
        title = "Quelmor to USB – Updates"
        for key, expected in (("Return", True), ("Escape", False)):
            self.d.execute("""
                window.dialogAnswer = undefined;
                window.__QUELMOR__.dialog.ask('Version 9.9.9 ist verfügbar (installiert: 1.4.18).',
                    { title: arguments[0], okLabel: 'Installieren', cancelLabel: 'Später' })
                  .then((v) => { window.dialogAnswer = v; }, (e) => { window.dialogAnswer = 'error: ' + e; });""",
                           title)
            dialog = self.xdotool("search", "--sync", "--onlyvisible", "--name", f"^{title}$")[0]
            self.xdotool("windowfocus", "--sync", dialog, "key", key)
            answer = wait_for(lambda: self.d.execute(
                "return window.dialogAnswer === undefined ? null : [window.dialogAnswer]"), what="the answer")
            self.assertEqual(answer, [expected], key)

    def test_the_save_dialog_asks_before_replacing_a_file(self):
        folder = os.path.join(self.desktop.home, "exports")
        os.makedirs(folder, exist_ok=True)
        existing = os.path.join(folder, "report.json")
        with open(existing, "w") as f:
            f.write("{}")
        self.d.execute("""
            window.saveAnswer = undefined;
            window.__QUELMOR__.dialog.save({ title: 'Bericht speichern', defaultPath: arguments[0],
                                             filters: [{ name: 'JSON', extensions: ['json'] }] })
              .then((v) => { window.saveAnswer = v; }, (e) => { window.saveAnswer = 'error: ' + e; });""", existing)
        chooser = self.xdotool("search", "--sync", "--onlyvisible", "--name", "^Bericht speichern$")[0]
        self.xdotool("windowfocus", "--sync", chooser, "key", "Return")
        # The chooser does not answer yet: a confirmation window, transient for it, asks first.
        confirm = wait_for(lambda: self.transients_of(chooser), what="the confirmation")
        self.assertIsNone(self.d.execute("return window.saveAnswer === undefined ? null : window.saveAnswer"))
        self.xdotool("windowfocus", "--sync", confirm[0], "key", "Return")
        answer = wait_for(lambda: self.d.execute("return window.saveAnswer === undefined ? null : window.saveAnswer"),
                          what="the answer")
        self.assertEqual(answer, existing)

    def test_files_dropped_on_the_window_reach_the_page_with_their_paths(self):
        image = os.path.join(self.desktop.home, "images", "Debian Netinst ü.iso")
        os.makedirs(os.path.dirname(image), exist_ok=True)
        open(image, "w").close()
        self.d.execute_async("""
            window.dropEvents = [];
            await window.__QUELMOR__.window.getCurrentWindow().onDragDropEvent((e) => window.dropEvents.push(e.payload));""")
        geometry = self.d.execute_async("""
            const w = window.__QUELMOR__.window.getCurrentWindow();
            return { size: await w.innerSize(), position: await w.outerPosition() };""")
        source = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "drag_source.py"), "0", "0", image],
                                  env=self.desktop.env(), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(source.stdout.close)
        self.addCleanup(source.wait)
        self.addCleanup(source.terminate)
        self.assertEqual(read_line(source.stdout, "the drag source"), b"ready")
        target_x = geometry["position"]["x"] + geometry["size"]["width"] // 2
        target_y = geometry["position"]["y"] + geometry["size"]["height"] // 2
        # Past the drag threshold inside the source; the drag has begun once the source says so.
        self.xdotool("mousemove", "--sync", "100", "50", "mousedown", "1")
        self.xdotool("mousemove", "--sync", "130", "60")
        self.assertEqual(read_line(source.stdout, "the drag to begin"), b"dragging")
        for step in range(1, 11):
            self.xdotool("mousemove", "--sync", str(130 + (target_x - 130) * step // 10),
                         str(60 + (target_y - 60) * step // 10))
        # Dropped only once the window has taken the drag in.
        wait_for(lambda: self.d.execute("return window.dropEvents.some((e) => e.type === 'enter')"),
                 what="the drag to enter the window")
        self.xdotool("mouseup", "1")
        events = wait_for(lambda: self.d.execute(
            "return window.dropEvents.some((e) => e.type === 'drop') ? window.dropEvents : null"), what="the drop")
        kinds = [e["type"] for e in events]
        self.assertEqual(kinds[0], "enter")
        self.assertEqual(kinds[-1], "drop")
        self.assertNotIn("leave", kinds)
        self.assertEqual(events[-1]["paths"], [image])

    def test_resizing_and_moving_the_window_reach_the_page(self):
        self.d.execute_async("""
            window.geometryEvents = [];
            const w = window.__QUELMOR__.window.getCurrentWindow();
            await w.onResized((e) => window.geometryEvents.push(['resized', e.payload]));
            await w.onMoved((e) => window.geometryEvents.push(['moved', e.payload]));""")
        self.d.cmd("POST", "/window/rect", {"x": 40, "y": 30, "width": 1000, "height": 950})
        events = wait_for(lambda: self.d.execute(
            "return window.geometryEvents.length >= 2 ? window.geometryEvents : null"), what="geometry events")
        self.assertIn(["moved", {"x": 40, "y": 30}], events)
        self.assertEqual(events[-1] if events[-1][0] == "resized" else
                         [e for e in events if e[0] == "resized"][-1], ["resized", {"width": 1000, "height": 950}])
        size = self.d.execute_async("return await window.__QUELMOR__.window.getCurrentWindow().innerSize();")
        self.assertEqual(size, {"width": 1000, "height": 950})


class RestoredGeometry(unittest.TestCase):
    """The setup hook applies a saved size and position only within their limits."""

    def start(self, state, screen="1920x1200x24", **env):
        desktop = Desktop(screen)
        self.addCleanup(desktop.close)
        folder = os.path.join(desktop.home, *STATE_DIR)
        os.makedirs(folder)
        with open(os.path.join(folder, "window_state.json"), "w") as f:
            f.write(state)
        log = open(os.path.join(desktop.home, "driver.log"), "w")
        self.addCleanup(log.close)
        driver = Driver(TEST_BINARY, env=desktop.env(**env), log=log)
        self.addCleanup(driver.quit)
        wait_for(lambda: driver.execute("return document.readyState === 'complete'"), what="the page")
        geometry = driver.execute_async("""
            const w = window.__QUELMOR__.window.getCurrentWindow();
            return { size: await w.innerSize(), position: await w.outerPosition(), scale: await w.scaleFactor() };""")
        return desktop, geometry

    def test_size_and_position_inside_the_limits_are_applied(self):
        _, g = self.start('{"width": 1200, "height": 800, "x": -1999, "y": 2999}')
        self.assertEqual(g["size"], {"width": 1200, "height": 800})
        self.assertEqual(g["position"], {"x": -1999, "y": 2999})

    def test_a_short_height_and_a_far_position_are_not_applied(self):
        desktop, g = self.start('{"width": 1200, "height": 699, "x": 5000, "y": 0, "maximized": true}')
        self.assertEqual(g["size"], {"width": 900, "height": 900})
        # Centred on the screen as configured.
        width, height = desktop.screen
        self.assertEqual(g["position"], {"x": (width - 900) // 2, "y": (height - 900) // 2})

    def test_on_a_scaled_display_the_queries_report_physical_pixels(self):
        # What the page saves is the physical value divided by the scale factor.
        _, g = self.start('{"width": 900, "height": 900, "x": 100, "y": 50}', screen="3840x2400x24", GDK_SCALE="2")
        self.assertEqual(g["scale"], 2)
        self.assertEqual(g["size"], {"width": 1800, "height": 1800})
        self.assertEqual(g["position"], {"x": 200, "y": 100})


class HeldWindow(unittest.TestCase):
    """The main window maps once its page says it is ready (the test page says so at
    once); a page that never says it still shows, after a while."""

    def test_a_page_that_never_says_it_is_ready_is_held_back_and_still_shows(self):
        with Desktop() as desktop, open(os.path.join(desktop.home, "driver.log"), "w") as log:
            with Driver(TEST_BINARY, env=desktop.env(), log=log) as d:
                wait_for(lambda: d.execute("return document.visibilityState === 'visible'"), what="the window to show")
                d.execute("localStorage.setItem('e2e-silent', '1');")
            with Driver(TEST_BINARY, env=desktop.env(), log=log) as d:
                wait_for(lambda: d.execute("return document.readyState === 'complete'"), what="the page")
                self.assertEqual(d.execute("return [localStorage.getItem('e2e-silent'), window.visibilityAtStart]"),
                                 ["1", "hidden"])
                wait_for(lambda: d.execute("return document.visibilityState === 'visible'"), what="the window to show")
                windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quelmor to USB$"],
                                         env=desktop.env(), capture_output=True, text=True).stdout.split()
                self.assertEqual(len(windows), 1, windows)


class RealApplication(unittest.TestCase):
    """The application executable itself serves its main page with the bridge."""

    def test_the_main_page_opens_with_the_bridge(self):
        with Desktop() as desktop, open(os.path.join(desktop.home, "driver.log"), "w") as log:
            with Driver(APP_BINARY, env=desktop.env(), log=log) as d:
                self.assertEqual(d.url(), f"{APP_ORIGIN}/index.html")
                wait_for(lambda: d.execute("return document.readyState === 'complete'"), what="the page")
                # The main page has started: the language module has set the theme.
                wait_for(lambda: d.execute("return document.documentElement.hasAttribute('data-theme')"),
                         what="the page's start")
                self.assertEqual(d.execute("return Array.from(document.querySelectorAll('.tab-btn'))"
                                           ".map((b) => b.dataset.tab)"),
                                 ["burn", "backup", "diagnose", "tools", "forensic"])
                self.assertIn("ISO → USB", d.execute("return document.body.innerText"))
                self.assertEqual(d.execute_async("return await window.__QUELMOR__.app.getVersion();"), "1.4.18")
                self.assertEqual(d.execute("return document.title"), "Quelmor to USB")

    def test_a_start_that_cannot_open_a_display_ends_with_101_and_one_line(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        done = subprocess.run([APP_BINARY], env=env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(done.returncode, 101)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--test-binary", required=True)
    parser.add_argument("--app-binary", required=True)
    args, rest = parser.parse_known_args()
    TEST_BINARY, APP_BINARY = args.test_binary, args.app_binary
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
