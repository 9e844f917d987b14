"""The application shell as the user meets it: a second start, the Reload
shortcut, the Help menu's two commands, and the window's place and size
kept from one run to the next."""

import json
import os

from harness.desktop import X, tool, wait_until
from harness.scenario import Scenario


def menu_keys(*keys):
    """Keyboard navigation of the menu bar: F10 opens its first menu. The
    pause between keys lets each menu open before the next key."""
    tool("xdotool", "key", "--delay", "150", "F10", *keys)


class Shell(Scenario):

    def test_a_second_start_exits_and_brings_main_forward(self):
        d = self.desktop
        app = d.start_app()
        d.focus_elsewhere()
        X.minimize(app.main)
        wait_until("the main window to be minimised", lambda: X.minimized(app.main))

        second = d.run_second_start()
        self.assertEqual((second.returncode, second.stdout, second.stderr), (0, "", ""))
        wait_until("the main window to be active", lambda: X.active() == app.main)
        self.assertFalse(X.minimized(app.main))
        self.assertEqual(app.windows(), [app.main])
        self.assertTrue(app.alive())
        self.assertEqual(len(d.builder.report_list("ready", "main")), 1, "the page was not loaded again")

    def test_ctrl_r_reloads_the_focused_window(self):
        d = self.desktop
        app = d.start_app()
        app.click("#btnPreview")
        d.builder.wait_report("ready", "preview")
        pop = wait_until("the pop-up window", lambda: [w for w in app.windows() if w != app.main])[0]

        app.click("h1", role="preview", xid=pop)
        wait_until("the pop-up to be active", lambda: X.active() == pop)
        X.key("ctrl+r")
        d.builder.wait_report("ready", "preview", count=2)
        self.assertEqual(len(d.builder.report_list("ready", "main")), 1)

        # Back to the main window (the pop-up may cover it, so through the
        # window manager, as from a task bar).
        X.activate(app.main)
        wait_until("the main window to be active", lambda: X.active() == app.main)
        X.key("ctrl+r")
        d.builder.wait_report("ready", "main", count=2)
        self.assertEqual(len(d.builder.report_list("ready", "preview")), 2)

    def test_help_menu_opens_help_and_the_builder_in_the_browser(self):
        d = self.desktop
        app = d.start_app()
        app.click("h2")
        wait_until("the main window to be active", lambda: X.active() == app.main)

        # Help is the last menu; its first item is "Kelto Help".
        menu_keys("Left", "Down", "Return")
        d.wait_browser(d.product_origin + "/help")
        self.assertIn("HeadlessChrome", d.product.wait_request("/help").headers.get("User-Agent", ""))

        # "Open Kelto in browser": the builder origin exactly as compiled in.
        menu_keys("Left", "Down", "Down", "Return")
        d.wait_browser(d.builder_origin)
        self.assertEqual(d.browser_opened(), [d.product_origin + "/help", d.builder_origin])
        d.builder.wait_report("ready", "browser-main")
        self.assertEqual(len(d.builder.report_list("ready", "main")), 1)

    def test_quitting_keeps_the_window_geometry_for_the_next_start(self):
        d = self.desktop
        app = d.start_app()
        first = X.geometry(app.main)
        self.assertEqual((first["WIDTH"], first["HEIGHT"]) >= (960, 620), True)

        # The user moves and resizes the window.
        tool("xdotool", "windowsize", "--sync", str(app.main), "1100", "720")
        tool("xdotool", "windowmove", "--sync", str(app.main), "140", "110")
        moved = wait_until("the window to take its new place",
                           lambda: (lambda g: g if (g["WIDTH"], g["HEIGHT"]) == (1100, 720) and g != first else None)(
                               X.geometry(app.main)))
        app.click("h2")
        X.key("ctrl+q")
        self.assertEqual(app.wait_exit(), 0, self.app_failed(app))

        saved_path = os.path.join(d.xdg["XDG_CONFIG_HOME"], d.state["app_id"], ".window-state.json")
        with open(saved_path) as f:
            saved = json.load(f)

        again = d.start_app()
        try:
            wait_until("the main window to take its saved place", lambda: X.geometry(again.main) == moved, timeout=10)
        except AssertionError:
            self.fail(f"before quitting {moved}, after the restart {X.geometry(again.main)}; saved {saved}")
        # The frame's place as the user left it; the width of the content
        # (its height is the web view's, below the menu bar).
        self.assertEqual((saved["main"]["x"], saved["main"]["y"], saved["main"]["width"]), (140, 110, 1100))
