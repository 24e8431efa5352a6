"""No frame of the application window shows another theme or language than the one
its page settles in. The window is read back from the X server from its mapping on
(tests/e2e/frames.py), and every frame it drew up to the settled page is compared
with a frame of the settled page: the page's background, the native menu bar (its
language follows the page's) and the page's title and subtitle. A frame may also
show the settled menu bar over nothing but the page's background (the moment before
the web view has drawn); the first frame with a text of the page in it must show
the settled texts.

Each case starts the application twice on one desktop: a first start stores the
language and theme of its system, then a start on the opposite system settles in the
stored ones, while the markup (German), the style sheet's default (dark) and that
system each say otherwise."""
import time
import unittest

from pagetest import APP_BINARY, SCREENSHOTS, WAIT, Desktop, Driver, start_environment
from frames import WindowFrames

TITLE = "Quelmor to USB"
BACKGROUND = {"light": (245, 245, 245), "dark": (30, 30, 30)}
SUBTITLE = {"de": "ISO ↔ USB Images verwalten", "en": "Manage ISO ↔ USB images"}

# What the page shows of its language and theme, and where its title and subtitle
# lie in the page (CSS pixels; the desktop's scale is 1). The icon beside them is the
# same in every language and theme.
STATE = """const heading = document.querySelector('.app-heading').getBoundingClientRect();
return {
  theme: document.documentElement.getAttribute('data-theme'),
  lang: window.i18n ? window.i18n.currentLang : null,
  subtitle: document.querySelector('.app-subtitle').textContent,
  stored: [localStorage.getItem('language'), localStorage.getItem('theme')],
  heading: [Math.floor(heading.left), Math.ceil(heading.right), Math.ceil(heading.bottom)],
};"""
# Resolves once the page has rendered two frames after the call.
TWO_FRAMES = "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"

# the first start's system (language tag, dark), the second start's, the settled theme and language
CASES = [
    (("en-GB", False), ("de-AT", True), "light", "en"),
    (("de-AT", True), ("en-GB", False), "dark", "de"),
]


def page_background(frame):
    """The page's background below everything it shows (bottom left, in the body's padding)."""
    return frame.pixel(10, frame.height - 10)


class FirstFrame(unittest.TestCase):
    def start(self, desktop, system, log):
        lang, dark = system
        return Driver(str(APP_BINARY), env=start_environment(desktop, lang, "UTC", dark), log=log)

    def settled(self, driver, theme, lang):
        """The page's state once it shows and has stored `theme` and `lang`."""
        want = {"theme": theme, "lang": lang, "subtitle": SUBTITLE[lang], "stored": [lang, theme]}
        deadline = time.monotonic() + WAIT
        while True:
            state = driver.execute(STATE)
            if {k: state[k] for k in want} == want:
                return state
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out after {WAIT:g} s waiting for the page to settle in {want}: {state}")
            time.sleep(0.05)

    def test_every_frame_from_the_mapping_is_in_the_settled_theme_and_language(self):
        for stored_on, system, theme, lang in CASES:
            with self.subTest(theme=theme, lang=lang), Desktop() as desktop, \
                    open(f"{desktop.home}/driver.log", "w") as log:
                with self.start(desktop, stored_on, log) as first_start:
                    self.settled(first_start, theme, lang)
                frames = WindowFrames(desktop.display, TITLE)
                try:
                    with self.start(desktop, system, log) as driver:
                        state = self.settled(driver, theme, lang)
                        driver.execute_async(TWO_FRAMES)
                        since = time.monotonic() - frames.wait_mapped()
                        last = frames.wait_for(lambda f: f.at > since, what="a frame of the settled page")
                finally:
                    frames.stop()
                colour = BACKGROUND[theme]
                self.assertEqual(page_background(last), colour, "the settled page's background")
                # The page begins below the menu bar: the first row of the settled frame in its background.
                top = next(y for y in range(last.height) if last.pixel(1, y) == colour)
                left, right, bottom = state["heading"]
                menu = (0, 0, last.width, top)
                heading = (left, top, right, top + bottom)
                page_head = (0, top, last.width, top + bottom)
                SCREENSHOTS.mkdir(parents=True, exist_ok=True)
                last.save_png(SCREENSHOTS / f"first_frame-{theme}-{lang}-settled.png")
                drawn = [f for f in frames.frames if f.drawn and f.at <= last.at]
                self.assertTrue(drawn, "no frame was drawn")
                drawn[0].save_png(SCREENSHOTS / f"first_frame-{theme}-{lang}-first.png")
                for frame in drawn:
                    settled_menu = frame.box(*menu) == last.box(*menu)
                    settled = settled_menu and frame.box(*heading) == last.box(*heading)
                    empty = settled_menu and frame.plain(*page_head, colour)
                    if page_background(frame) != colour or not (settled or empty):
                        path = SCREENSHOTS / f"first_frame-{theme}-{lang}-wrong.png"
                        frame.save_png(path)
                        shown = "the settled" if settled else "no" if empty else "another"
                        self.fail(f"the frame {frame.at:.3f} s after the mapping shows the page's background "
                                  f"{page_background(frame)} (settled: {colour}) and {shown} menu bar, title and"
                                  f" subtitle; see {path}")


if __name__ == "__main__":
    unittest.main()
