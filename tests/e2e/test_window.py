"""Smoke tests of the real application window under Xvfb, driven through
WebKitWebDriver: the policy, the asset protocol, the IPC bridge, events, the grants
and the restored window geometry."""
import argparse
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Desktop  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

TEST_BINARY = None
APP_BINARY = None
APP_ORIGIN = "quelmor://localhost"
STATE_DIR = ("Library", "Application Support", "com.quelmor.usb")


def wait_for(predicate, timeout=15, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class WindowSmoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.log = open(os.path.join(cls.desktop.home, "driver.log"), "w")
        cls.driver = Driver(TEST_BINARY, env=cls.desktop.env(), log=cls.log)
        cls.d = cls.driver

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.log.close()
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
        got = self.d.execute_async("""
            const api = window.__QUELMOR__;
            const got = [];
            const off = await api.event.listen('burst', (e) => got.push(e.payload));
            await api.core.invoke('e2e_emit_burst', { event: 'burst', count: 300 });
            const start = Date.now();
            while (got.length < 300 && Date.now() - start < 10000) await new Promise((r) => setTimeout(r, 20));
            off();
            return got;""")
        self.assertEqual(got, list(range(300)))

    def test_events_reach_only_listeners_and_stop_after_unlisten(self):
        got = self.d.execute_async("""
            const api = window.__QUELMOR__;
            const got = [];
            const off = await api.event.listen('page-event', (e) => got.push(e.payload));
            await api.event.emit('page-event', { n: 1 });
            await api.event.emit('other-event', { n: 2 });
            await new Promise((r) => setTimeout(r, 300));
            off();
            await new Promise((r) => setTimeout(r, 100));
            await api.event.emit('page-event', { n: 3 });
            await new Promise((r) => setTimeout(r, 300));
            return got;""")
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

    def test_the_main_frame_stays_inside_the_app_scheme(self):
        self.d.execute("location.href = 'https://example.invalid/';")
        time.sleep(0.7)
        self.assertEqual(self.d.url(), f"{APP_ORIGIN}/index.html")
        self.d.execute("location.href = 'data:text/html,<p>x</p>';")
        time.sleep(0.5)
        self.assertEqual(self.d.url(), f"{APP_ORIGIN}/index.html")
        # Inside the scheme, navigation works and the bridge comes with the new page.
        self.d.execute("location.href = 'window-probe.html?out=';")
        wait_for(lambda: self.d.url().startswith(f"{APP_ORIGIN}/window-probe.html"), what="navigation")
        wait_for(lambda: self.d.execute("return typeof window.__QUELMOR__ === 'object'"), what="the bridge")


class RestoredGeometry(unittest.TestCase):
    """The setup hook applies a saved size and position only within their limits."""

    def start(self, state):
        desktop = Desktop()
        self.addCleanup(desktop.close)
        folder = os.path.join(desktop.home, *STATE_DIR)
        os.makedirs(folder)
        with open(os.path.join(folder, "window_state.json"), "w") as f:
            f.write(state)
        log = open(os.path.join(desktop.home, "driver.log"), "w")
        self.addCleanup(log.close)
        driver = Driver(TEST_BINARY, env=desktop.env(), log=log)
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


class RealApplication(unittest.TestCase):
    """The application executable itself serves its main page with the bridge."""

    def test_the_main_page_opens_with_the_bridge(self):
        with Desktop() as desktop, open(os.path.join(desktop.home, "driver.log"), "w") as log:
            with Driver(APP_BINARY, env=desktop.env(), log=log) as d:
                self.assertEqual(d.url(), f"{APP_ORIGIN}/index.html")
                wait_for(lambda: d.execute("return document.readyState === 'complete'"), what="the page")
                self.assertIn("The interface is being built.", d.execute("return document.body.innerText"))
                self.assertEqual(d.execute_async("return await window.__QUELMOR__.app.getVersion();"), "1.4.18")
                self.assertEqual(d.execute("return document.title"), "Quelmor to USB")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--test-binary", required=True)
    parser.add_argument("--app-binary", required=True)
    args, rest = parser.parse_known_args()
    TEST_BINARY, APP_BINARY = args.test_binary, args.app_binary
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
