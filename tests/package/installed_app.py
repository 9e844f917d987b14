"""The app as its Debian package installs it (KELTO_PACKAGE_ROOT, the package
extracted by package_test.py), on the test desktop: it names itself to the
desktop the way its desktop entry says.

Run by package_test.py through tests/e2e/run, with a dunst rule that gives the
notifications naming the entry in their desktop-entry hint the category
KELTO_PACKAGE_ENTRY_CATEGORY.
"""

import configparser
import json
import os
import re

from harness.desktop import tool, wait_until
from harness.scenario import Scenario


def desktop_entry(root, identifier):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(os.path.join(root, "usr/share/applications", identifier + ".desktop"), encoding="utf-8")
    return dict(parser["Desktop Entry"])


def wm_class(xid):
    """(instance, class) of an X window."""
    return tuple(re.findall(r'"([^"]*)"', tool("xprop", "-id", str(xid), "WM_CLASS")))


def notification_category(summary):
    """The category dunst gave the notification `summary`, once it has one."""
    tool("dunstctl", "close-all")
    history = json.loads(tool("dunstctl", "history") or "{}")
    for group in history.get("data", []):
        for n in group:
            if n["summary"]["data"] == summary:
                return n["category"]["data"]
    return None


class InstalledApp(Scenario):

    def test_windows_and_notifications_name_the_desktop_entry(self):
        d = self.desktop
        root = os.environ["KELTO_PACKAGE_ROOT"]
        entry = desktop_entry(root, d.state["app_id"])
        d.binary = os.path.join(root, "usr/bin/kelto")
        app = d.start_app()

        # The window manager and the shell match the entry by the class.
        self.assertEqual(wm_class(app.main), (entry["StartupWMClass"], entry["StartupWMClass"]))

        # Shown only while the app is in the background.
        d.focus_elsewhere()
        summary = "Installed " + d.secret
        d.builder.run_in_page("main", f"return await KeltoDesktop.notify({summary!r}, 'from the package');")
        seen = wait_until("the notification", lambda: (lambda c: c is not None and [c])(notification_category(summary)))
        self.assertEqual(seen, [os.environ["KELTO_PACKAGE_ENTRY_CATEGORY"]])
