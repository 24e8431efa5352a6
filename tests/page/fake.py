"""The scripted fake backend of the page tests.

The page-test variant of the application sends every call of a page (program
commands and admitted shell-service calls, under the names client.js sends) to
this fake over a Unix socket; the fake answers from the test's script:

    fake.on("list_disks", [{"id": "disk4", ...}])       # a value
    fake.on("get_disk_info", error="Disk not found")     # a rejection (plain text)
    fake.on("get_disk_info", lambda args: "info " + args["diskId"])   # a handler
    fake.hold("burn_iso")                                 # answered later by the test:
    call = fake.wait_call("burn_iso"); call.send({...}); call.resolve(result)

    fake.emit("progress", {...})                          # events, in order
    fake.calls("burn_iso")[0].args                        # the call log

Shell services have small models with a quiet default (fake.dialogs,
fake.notifications, fake.window, fake.dock, fake.webviews, fake.opener,
fake.updater, fake.app); QUIET_START answers the program commands of a start
with no drives, nothing missing and no saved state. A call that neither the test
nor a default answers is rejected to the page and recorded in fake.unscripted;
PageTestCase fails the test naming it.

Everything the fake shows or writes (repr, failure texts, the trace file) has
"***" in place of the values of "password" and "encryptionPassword".
"""
import collections
import json
import os
import shutil
import socket
import tempfile
import threading
import time

from webdriver import WAIT
SECRET_KEYS = ("password", "encryptionPassword")
CHANNEL_PREFIX = "__CHANNEL__:"
HARNESS_PREFIX = "page_test:"
UNSET = object()
# What a start with an empty desk looks like to the page.
QUIET_START = {
    "list_disks": [],
    "check_dependencies": {
        "e2fsprogs": True, "homebrew": True, "install_command": None, "missing_brew_packages": [],
        "paragon_extfs": True, "paragon_ntfs": True, "python3": True, "smartmontools": True,
    },
    "check_smartctl_installed": True,
    "check_paragon_drivers": {"extfs": True, "ntfs": True},
    "get_window_state": None,
    "set_menu_language": None,
}


def masked(value):
    """The value with "***" in place of every password."""
    if isinstance(value, dict):
        return {k: ("***" if k in SECRET_KEYS else masked(v)) for k, v in value.items()}
    if isinstance(value, list):
        return [masked(v) for v in value]
    return value


def show(value):
    return json.dumps(masked(value), ensure_ascii=False)


class Reject(Exception):
    """Raised by a handler: the call rejects with this plain text."""


class Unscripted(Exception):
    pass


class Call:
    """One call of a page: cmd, args, window; answered once."""

    def __init__(self, fake, call_id, cmd, args, window):
        self._fake = fake
        self.id = call_id
        self.cmd = cmd
        self.args = args
        self.window = window
        self.settled = False
        self.value = None
        self.error = None

    @property
    def channel(self):
        """The id of the progress channel passed in the arguments, or None."""
        for v in (self.args or {}).values():
            if isinstance(v, str) and v.startswith(CHANNEL_PREFIX):
                return int(v[len(CHANNEL_PREFIX):])
        return None

    def send(self, message):
        """A message to the call's progress channel."""
        if self.channel is None:
            raise AssertionError(f"{self.cmd} was called without a progress channel")
        self._fake._send({"channel": self.channel, "window": self.window, "message": message})

    def resolve(self, value=None):
        self._fake._answer(self, value=value)

    def reject(self, text):
        self._fake._answer(self, error=text)

    def __repr__(self):
        return f"Call({self.cmd} {show(self.args)} from {self.window})"


# ------------------------------------------------------------------ shell services

class Dialogs:
    """plugin:dialog|open, save, message. Open and save take the answers queued with
    next_open/next_save (a path, a list of paths, None for cancel, or error=TEXT);
    a message with the single button "Ok" is closed with OK unless an answer is
    queued; a question (OK and Cancel) needs next_message(True or False)."""

    def __init__(self, fake):
        self._fake = fake
        self._queues = {"open": collections.deque(), "save": collections.deque(),
                        "message": collections.deque()}

    def next_open(self, path=None, error=None):
        self._queues["open"].append((path, error))

    def next_save(self, path=None, error=None):
        self._queues["save"].append((path, error))

    def next_message(self, answer=True, error=None):
        self._queues["message"].append((answer, error))

    def _take(self, kind):
        value, error = self._queues[kind].popleft()
        if error is not None:
            raise Reject(error)
        return value

    def _open(self, call):
        if not self._queues["open"]:
            raise Unscripted
        return self._take("open")

    def _save(self, call):
        if not self._queues["save"]:
            raise Unscripted
        return self._take("save")

    def _message(self, call):
        if self._queues["message"]:
            return self._take("message")
        if call.args.get("buttons") == "Ok":
            return True
        raise Unscripted

    @property
    def messages(self):
        """Every information and question dialog: {title, message, kind, buttons, okLabel, cancelLabel}."""
        return [c.args for c in self._fake.calls("plugin:dialog|message")]

    @property
    def file_dialogs(self):
        """The options of every open and save dialog, with "dialog": "open" or "save"."""
        return [dict(c.args.get("options") or {}, dialog=c.cmd.rsplit("|", 1)[1])
                for c in self._fake.calls() if c.cmd in ("plugin:dialog|open", "plugin:dialog|save")]


class Recorder:
    """A service that succeeds (null) unless the test sets `error`, the text it then fails with."""

    def __init__(self, fake):
        self._fake = fake
        self.error = None

    def _succeed(self, call):
        if self.error is not None:
            raise Reject(self.error)
        return None


class Notifications(Recorder):
    """plugin:notification|…: permission (is_permission_granted), request_answer
    (request_permission), error (notify fails with it); sent lists what was sent."""

    def __init__(self, fake):
        super().__init__(fake)
        self.permission = True
        self.request_answer = "granted"

    def _granted(self, call):
        return self.permission

    def _request(self, call):
        return self.request_answer

    def _state(self, call):
        return "granted" if self.permission else "prompt"

    @property
    def sent(self):
        return [c.args.get("options") for c in self._fake.calls("plugin:notification|notify")]


class Window:
    """plugin:window|inner_size, outer_position, scale_factor answer these fields;
    resize, move and the drag methods fire the window's events."""

    def __init__(self, fake):
        self._fake = fake
        self.inner_size = {"width": 900, "height": 900}
        self.outer_position = {"x": 510, "y": 150}
        self.scale_factor = 1.0

    def resize(self, width, height, window="main"):
        self.inner_size = {"width": width, "height": height}
        self._fake.emit(f"window://resized/{window}", self.inner_size)

    def move(self, x, y, window="main"):
        self.outer_position = {"x": x, "y": y}
        self._fake.emit(f"window://moved/{window}", self.outer_position)

    def drag_enter(self, paths=(), position=(100, 100), window="main"):
        self._fake.emit(f"window://drag-enter/{window}",
                        {"type": "enter", "paths": list(paths), "position": {"x": position[0], "y": position[1]}})

    def drag_leave(self, window="main"):
        self._fake.emit(f"window://drag-leave/{window}", {"type": "leave"})

    def drop(self, paths, position=(100, 100), window="main"):
        self._fake.emit(f"window://drag-drop/{window}",
                        {"type": "drop", "paths": list(paths), "position": {"x": position[0], "y": position[1]}})


class Dock:
    """plugin:window|set_progress_bar: states lists every state the page set."""

    def __init__(self, fake):
        self._fake = fake

    @property
    def states(self):
        return [c.args.get("value") for c in self._fake.calls("plugin:window|set_progress_bar")]


class Webviews(Recorder):
    """plugin:webview|create_webview_window: created lists the options; error makes it fail."""

    @property
    def created(self):
        return [c.args.get("options") for c in self._fake.calls("plugin:webview|create_webview_window")]


class Opener(Recorder):
    """plugin:opener|open_url and reveal_item_in_dir: recorded; error makes them fail."""

    @property
    def opened(self):
        return [c.args.get("url") for c in self._fake.calls("plugin:opener|open_url")]

    @property
    def revealed(self):
        return [c.args.get("path") for c in self._fake.calls("plugin:opener|reveal_item_in_dir")]


class Updater:
    """plugin:updater|check answers None until offer(); download() scripts
    download_and_install: "Started", one "Progress" per chunk, then the outcome.
    Without download() the installation is unscripted (or hold it with fake.hold)."""

    def __init__(self, fake):
        self._fake = fake
        self.release = None
        self._download = None

    def offer(self, version, body="", current_version="1.4.18"):
        self.release = {"version": version, "currentVersion": current_version, "body": body, "rid": 1}

    def download(self, chunks=(), content_length=UNSET, error=None):
        self._download = (list(chunks), content_length, error)

    def _check(self, call):
        return self.release

    def _install(self, call):
        if self._download is None:
            raise Unscripted
        chunks, length, error = self._download
        data = {} if length is UNSET else {"contentLength": length}
        call.send({"event": "Started", "data": data})
        for n in chunks:
            call.send({"event": "Progress", "data": {"chunkLength": n}})
        if error is not None:
            raise Reject(error)
        return None


class AppInfo:
    """plugin:app|name, version, identifier."""

    def __init__(self, fake):
        self.name = "Quelmor to USB"
        self.version = "1.4.18"
        self.identifier = "com.quelmor.usb"


# ------------------------------------------------------------------ the fake

class FakeBackend:
    """Listens on a Unix socket for the page-test variant; see the module text."""

    Reject = Reject

    def __init__(self, trace_path=None):
        self._dir = tempfile.mkdtemp(prefix="quelmor-page-")
        # The variant may run as the simulated Mac's user.
        os.chmod(self._dir, 0o755)
        self.socket_path = os.path.join(self._dir, "fake.sock")
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(self.socket_path)
        os.chmod(self.socket_path, 0o666)
        self._server.listen(1)
        self._conn = None
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._write_lock = threading.Lock()
        self._trace = open(trace_path, "w", encoding="utf-8") if trace_path else None
        self._seq = 0
        self._acks = set()
        self._ack_errors = {}
        self._closed = False
        self._pages = []
        self._expecting = object()
        self._log_before_page = 0
        self._open = {}  # call id -> Call not yet answered
        # What the page shows, for the failure texts of waits (set by the start).
        self.describe_page = None
        self.reset()
        threading.Thread(target=self._serve, daemon=True).start()

    # ---- the test's script ----

    def reset(self):
        """A clean script for the next test; answers the old page's open calls."""
        with self._lock:
            self.drop_open("page test: the page was replaced")
            self._handlers = {}
            self._log = []
            self.unscripted = []
            self.errors = []
            self._expecting = object()
            self._log_before_page = 0
            self.dialogs = Dialogs(self)
            self.notifications = Notifications(self)
            self.window = Window(self)
            self.dock = Dock(self)
            self.webviews = Webviews(self)
            self.opener = Opener(self)
            self.updater = Updater(self)
            self.app = AppInfo(self)
        if self._conn is not None:
            self.fail_assets()

    def drop_open(self, text):
        """Rejects every call not yet answered (held ones) with text."""
        with self._lock:
            for call in list(self._open.values()):
                self._answer(call, error=text)

    def on(self, cmd, value=UNSET, *, error=None):
        """Answers cmd with value, with a rejection (error=TEXT), or through a
        handler (a callable taking the arguments; it returns the value or raises
        Reject(TEXT))."""
        if error is not None:
            entry = ("error", error)
        elif callable(value):
            entry = ("handler", value)
        elif value is UNSET:
            raise TypeError("fake.on needs a value, a handler or error=")
        else:
            entry = ("value", value)
        with self._lock:
            self._handlers[cmd] = entry

    def hold(self, cmd):
        """Calls of cmd wait for the test: wait_call(cmd).resolve(...) or .reject(...)."""
        with self._lock:
            self._handlers[cmd] = ("hold", None)

    def emit(self, event, payload=None):
        """An event to the pages; events arrive in the order they were emitted."""
        self._send({"emit": event, "payload": payload})

    # ---- the call log ----

    def calls(self, cmd=None):
        with self._lock:
            return [c for c in self._log if cmd is None or c.cmd == cmd]

    def names(self):
        """The names of all calls, in order."""
        return [c.cmd for c in self.calls()]

    def wait_call(self, cmd, index=0, timeout=None):
        """The index-th call of cmd (0 is the first), waiting for it to come."""
        self.wait_until(lambda: len(self.calls(cmd)) > index, timeout,
                        lambda: f"call {index + 1} of {cmd} (the page called {self.names()})")
        return self.calls(cmd)[index]

    def wait_until(self, predicate, timeout=None, what="the condition"):
        """Waits until predicate() holds; at the ceiling (QUELMOR_TEST_WAIT) fails,
        naming what it awaited (a text, or a function giving one) and what the page showed."""
        timeout = timeout or WAIT
        deadline = time.monotonic() + timeout
        with self._changed:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._changed.wait(min(left, 0.2))
            else:
                return True
        awaited = what() if callable(what) else what
        shown = self.describe_page() if self.describe_page and self._conn and not self._closed else ""
        raise AssertionError(f"timed out after {timeout:g} s waiting for {awaited}" + (f"; {shown}" if shown else ""))

    # ---- the variant's own switches ----

    def fail_assets(self, *paths):
        """Request paths (without the query) that the asset protocol then answers
        with a failure; without arguments every asset answers normally again."""
        self._sync({"fail_assets": list(paths)})

    def document(self, path, html):
        """Serves html at pagetest://documents{path}, outside the app scheme and
        without any policy."""
        self._sync({"document": path, "html": html})

    def print_pdf(self, path, window="main", timeout=None):
        """Prints the window's current page to a PDF file with the web view's print
        operation (no dialog); returns once the file is written."""
        with self._lock:
            self._seq += 1
            seq = self._seq
        self._send({"print_pdf": str(path), "window": window, "seq": seq})
        self.wait_until(lambda: seq in self._acks, timeout, "the print to end")
        with self._lock:
            error = self._ack_errors.pop(seq, None)
        if error:
            raise AssertionError(f"printing failed: {error}")

    # ---- page loads (used by Page.start) ----

    def expect_page(self, token):
        with self._lock:
            self._expecting = token
            self._log_before_page = len(self._log)

    def forget_page(self):
        """Drops the calls logged since the last expect_page: a load that took the
        test's setup was not the page the test goes on with."""
        with self._lock:
            del self._log[self._log_before_page:]

    def wait_page(self, token, timeout=None):
        self.wait_until(lambda: token in self._pages, timeout, "the page to load")

    def connected(self, timeout=None):
        self.wait_until(lambda: self._conn is not None or self._closed, timeout, "the application to connect")
        if self._conn is None:
            raise RuntimeError("the application did not connect to the fake backend")

    def close(self):
        with self._lock:
            self._closed = True
            self._changed.notify_all()
        for s in (self._conn, self._server):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        if self._trace:
            self._trace.close()
            self._trace = None
        shutil.rmtree(self._dir, ignore_errors=True)

    # ---- wire ----

    def _trace_line(self, direction, message):
        if self._trace:
            self._trace.write(f"{time.time():.3f} {direction} {show(message)}\n")
            self._trace.flush()

    def _send(self, message):
        if self._conn is None:
            raise RuntimeError("the application is not connected")
        data = (json.dumps(message, ensure_ascii=False) + "\n").encode()
        with self._write_lock:
            self._trace_line(">", message)
            self._conn.sendall(data)

    def _sync(self, message, timeout=None):
        with self._lock:
            self._seq += 1
            seq = self._seq
        self._send(dict(message, seq=seq))
        self.wait_until(lambda: seq in self._acks, timeout, "the application to take the test's switch")

    def _serve(self):
        try:
            conn, _ = self._server.accept()
        except OSError:
            return
        with self._lock:
            self._conn = conn
            self._changed.notify_all()
        buffer = b""
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                message = json.loads(line)
                self._trace_line("<", message)
                if "ack" in message:
                    with self._lock:
                        self._acks.add(message["ack"])
                        if message.get("error"):
                            self._ack_errors[message["ack"]] = message["error"]
                        self._changed.notify_all()
                elif "call" in message:
                    self._receive(message)
        with self._lock:
            self._closed = True
            self._changed.notify_all()

    def _answer(self, call, value=None, error=None):
        with self._lock:
            if call.settled:
                raise AssertionError(f"{call!r} was answered already")
            call.settled = True
            call.value, call.error = value, error
            self._open.pop(call.id, None)
            self._changed.notify_all()
        if self._closed:
            return
        if error is not None:
            self._send({"reply": call.id, "error": str(error)})
        else:
            self._send({"reply": call.id, "value": value})

    def _receive(self, message):
        call = Call(self, message["call"], message["cmd"], message.get("args") or {}, message.get("window"))
        with self._lock:
            self._open[call.id] = call
            if call.cmd == HARNESS_PREFIX + "barrier":
                entry = ("value", None)  # answered in order behind what was sent before
            elif call.cmd.startswith(HARNESS_PREFIX):
                token = call.args.get("token")
                self._pages.append(token)
                if token is not None and token == self._expecting:
                    self._expecting = None
                self._changed.notify_all()
                entry = ("value", None)
            elif self._expecting is not None:
                entry = ("error", "page test: a call of a page that the test has replaced")
            else:
                self._log.append(call)
                self._changed.notify_all()
                entry = self._handlers.get(call.cmd)
        if entry is not None and entry[0] == "hold":
            return
        try:
            if entry is None:
                value = self._default(call)
            elif entry[0] == "value":
                value = entry[1]
            elif entry[0] == "error":
                raise Reject(entry[1])
            else:
                value = entry[1](call.args)
        except Reject as e:
            self._answer(call, error=str(e))
        except Unscripted:
            with self._lock:
                self.unscripted.append(call)
            self._answer(call, error=f"page test: unscripted call {call.cmd}")
        except Exception as e:  # a fault in the test's own handler
            with self._lock:
                self.errors.append(f"the handler of {call!r} failed: {e!r}")
            self._answer(call, error=f"page test: the handler of {call.cmd} failed")
        else:
            self._answer(call, value=value)

    def _default(self, call):
        services = {
            "plugin:dialog|open": self.dialogs._open,
            "plugin:dialog|save": self.dialogs._save,
            "plugin:dialog|message": self.dialogs._message,
            "plugin:notification|is_permission_granted": self.notifications._granted,
            "plugin:notification|request_permission": self.notifications._request,
            "plugin:notification|permission_state": self.notifications._state,
            "plugin:notification|notify": self.notifications._succeed,
            "plugin:window|inner_size": lambda c: self.window.inner_size,
            "plugin:window|outer_position": lambda c: self.window.outer_position,
            "plugin:window|scale_factor": lambda c: self.window.scale_factor,
            "plugin:window|set_progress_bar": lambda c: None,
            "plugin:webview|create_webview_window": self.webviews._succeed,
            "plugin:opener|open_url": self.opener._succeed,
            "plugin:opener|reveal_item_in_dir": self.opener._succeed,
            "plugin:updater|check": self.updater._check,
            "plugin:updater|download_and_install": self.updater._install,
            "plugin:app|name": lambda c: self.app.name,
            "plugin:app|version": lambda c: self.app.version,
            "plugin:app|identifier": lambda c: self.app.identifier,
        }
        if call.cmd in services:
            return services[call.cmd](call)
        if call.cmd in QUIET_START:
            return QUIET_START[call.cmd]
        raise Unscripted
