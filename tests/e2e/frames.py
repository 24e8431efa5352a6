"""What a window shows from the moment it is mapped, frame by frame, read back from
the X server: for the start-up checks of the window tests and the start-up benchmark.

    frames = WindowFrames(display, "Quelmor to USB")   # armed before the program starts
    ... start the program ...
    frames.wait_for(lambda f: ..., what="the settled frame")
    frames.stop()
    frames.mapped_at, frames.frames                     # Frame(at, width, height, pixels, drawn)

A frame is taken at once on the mapping, then whenever the program has drawn into
the window and at least every `interval` seconds. `drawn` says whether the program
had drawn into the window before the frame was taken (the X DAMAGE extension) and
the window holds more than the black the server clears it to. Pixels are the
server's 32-bit rows, B, G, R and a zero byte per pixel."""
import threading
import time

from Xlib import X, display as xdisplay
from Xlib.ext import damage

from webdriver import WAIT


class Frame:
    def __init__(self, at, width, height, pixels, drawn):
        self.at = at  # seconds since the mapping
        self.width = width
        self.height = height
        self.pixels = pixels
        self.drawn = drawn

    def pixel(self, x, y):
        """(r, g, b) at x, y."""
        i = (y * self.width + x) * 4
        b, g, r = self.pixels[i:i + 3]
        return (r, g, b)

    def box(self, left, top, right, bottom):
        """The pixels of the rectangle from (left, top) to (right, bottom), exclusive."""
        stride = self.width * 4
        return b"".join(self.pixels[y * stride + left * 4:y * stride + right * 4] for y in range(top, bottom))

    def plain(self, left, top, right, bottom, colour):
        """Whether the rectangle holds nothing but `colour` (r, g, b)."""
        pixels = self.box(left, top, right, bottom)
        r, g, b = colour
        return pixels == bytes([b, g, r, 0]) * (len(pixels) // 4)

    def save_png(self, path):
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf, GLib
        rgb = bytearray(self.width * self.height * 3)
        rgb[0::3] = self.pixels[2::4]
        rgb[1::3] = self.pixels[1::4]
        rgb[2::3] = self.pixels[0::4]
        image = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgb)), GdkPixbuf.Colorspace.RGB, False, 8,
                                                self.width, self.height, self.width * 3)
        image.savev(str(path), "png", [], [])


class WindowFrames:
    """Watches the display for the mapping of a top-level window titled `title`, then
    takes its frames until stopped."""

    def __init__(self, display, title, interval=0.03):
        self.title = title
        self.interval = interval
        self.frames = []
        self.mapped_at = None  # time.monotonic() of the mapping
        self.error = None
        self._changed = threading.Condition()
        self._stop = threading.Event()
        self._x = xdisplay.Display(display)
        # Windows of other programs come and go; requests about a gone one fail harmlessly.
        self._x.set_error_handler(lambda *args: None)
        if not self._x.has_extension("DAMAGE"):
            raise RuntimeError("the X server lacks the DAMAGE extension")
        self._x.damage_query_version()
        self._root = self._x.screen().root
        self._root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self._x.sync()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _titled(self, window):
        try:
            for atom in ("_NET_WM_NAME", "WM_NAME"):
                prop = window.get_full_property(self._x.intern_atom(atom), X.AnyPropertyType)
                if prop is not None:
                    value = prop.value
                    return (value.decode("utf-8", "replace") if isinstance(value, bytes) else value) == self.title
        except Exception:
            return False
        return False

    def _run(self):
        try:
            window = None
            reports = {}  # top-level window id -> its damage, from its creation (before it can draw)
            while window is None and not self._stop.is_set():
                while self._x.pending_events():
                    event = self._x.next_event()
                    if event.type == X.CreateNotify:
                        reports[event.window.id] = event.window.damage_create(damage.DamageReportNonEmpty)
                    elif event.type == X.MapNotify and self._titled(event.window):
                        window = event.window
                        self.mapped_at = time.monotonic()
                        break
                if window is None:
                    time.sleep(0.002)
            if window is None:
                return
            report = reports.get(window.id) or window.damage_create(damage.DamageReportNonEmpty)
            self._x.sync()
            drawn = False
            previous = None
            due = 0.0
            while not self._stop.is_set():
                damaged = False
                while self._x.pending_events():
                    event = self._x.next_event()
                    if event.type == self._x.extension_event.DamageNotify and event.damage == report:
                        damaged = True
                if damaged:
                    # Taken again at the next drawing, however soon it comes.
                    self._x.damage_subtract(report)
                    drawn = True
                if not damaged and time.monotonic() < due:
                    time.sleep(0.002)
                    continue
                due = time.monotonic() + self.interval
                geometry = window.get_geometry()
                pixels = bytearray(window.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap,
                                                    0xFFFFFFFF).data)
                pixels[3::4] = bytes(len(pixels) // 4)  # the pad byte of each pixel holds no colour
                pixels = bytes(pixels)
                if previous is not None and pixels == previous.pixels:
                    pixels = previous.pixels  # an unchanged frame shares its bytes
                # The server clears a window it maps; that black is not the program's.
                cleared = pixels.count(0) == len(pixels)
                frame = Frame(time.monotonic() - self.mapped_at, geometry.width, geometry.height, pixels,
                              drawn and not cleared)
                previous = frame
                with self._changed:
                    self.frames.append(frame)
                    self._changed.notify_all()
        except Exception as e:  # a window that went away ends the watch; the waiter names it
            self.error = e
        finally:
            with self._changed:
                self._changed.notify_all()

    def wait_mapped(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self._changed:
            while self.mapped_at is None:
                if self.error or time.monotonic() > deadline:
                    raise AssertionError(f"the window {self.title!r} was not mapped ({self.error or 'timed out'})")
                self._changed.wait(0.05)
        return self.mapped_at

    def wait_for(self, predicate, what, timeout=WAIT):
        """The first frame for which predicate(frame) holds, from the earliest on."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self._changed:
            while True:
                for frame in self.frames[seen:]:
                    if predicate(frame):
                        return frame
                seen = len(self.frames)
                if self.error or not self._thread.is_alive() or time.monotonic() > deadline:
                    raise AssertionError(f"no frame of {self.title!r} showed {what} "
                                         f"({len(self.frames)} frames; {self.error or 'timed out'})")
                self._changed.wait(0.1)

    def stop(self):
        if self._stop.is_set():
            return
        self._stop.set()
        self._thread.join()
        self._x.close()
