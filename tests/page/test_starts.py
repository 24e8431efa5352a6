"""Each application start fixes the page's language tag, time zone and light or dark
appearance."""
import unittest

from pagetest import DEFAULT_NOW, ScriptedApp

# DEFAULT_NOW is 08:30 UTC on a summer day: 10:30 in Berlin.
STARTS = [
    ("de-AT", "Europe/Berlin", True, "10:30:00", 10),
    ("en-GB", "UTC", False, "08:30:00", 8),
]


class ApplicationStarts(unittest.TestCase):
    def test_language_time_zone_and_appearance_reach_the_page(self):
        for lang, tz, dark, time_of_day, hour in STARTS:
            with self.subTest(lang=lang, tz=tz, dark=dark), \
                    ScriptedApp(f"{__name__}-{lang}", lang=lang, tz=tz, dark=dark) as app:
                app.page.current_test = "start"
                app.fake.reset()
                app.page.start(now=DEFAULT_NOW)
                seen = app.page.eval("""{
                    language: navigator.language,
                    dark: matchMedia('(prefers-color-scheme: dark)').matches,
                    zone: Intl.DateTimeFormat().resolvedOptions().timeZone,
                    hour: new Date().getHours(),
                    time: new Date().toLocaleTimeString(),
                }""")
                self.assertEqual(seen, {"language": lang, "dark": dark, "zone": tz, "hour": hour,
                                        "time": time_of_day})
                app.page.screenshot(f"placeholder-{lang}")


if __name__ == "__main__":
    unittest.main()
