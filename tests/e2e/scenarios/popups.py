"""Pop-up windows and addresses outside the app: same-origin new windows
become app windows that share the sign-in, everything else reaches the user's
default applications, and identity-provider pages never load in `main`."""

import json
import os

from harness.desktop import X, tool, wait_until
from harness.scenario import Scenario


def main_is_unchanged(test, app):
    """The main window still shows the page it loaded at start."""
    now = test.desktop.builder.run_in_page("main", "return {load: harness.load, href: location.href};")
    test.assertEqual(now, {"load": app.ready["load"], "href": app.ready["href"]})


class PopUps(Scenario):

    def test_preview_opens_an_app_window_that_shares_the_sign_in(self):
        d = self.desktop
        app = d.start_app()
        # The builder has signed the user in (its session cookie).
        d.builder.run_in_page("main", "await fetch('/api/session', {method: 'POST', body: 'preview-user'}); "
                                      "return document.cookie;")

        app.click("#btnPreview")
        preview = d.builder.wait_report("ready", "preview")
        self.assertIn("kelto_session=", preview["cookie"])
        self.assertTrue(preview["opener"])
        self.assertTrue(preview["guard"], "the pop-up carries the page script")
        self.assertEqual(preview["cb"], app.ready["cb"])
        opened = d.builder.wait_report("preview-opened", "main")
        self.assertTrue(opened["gotWindow"])
        self.assertIn("kelto_session=", d.builder.wait_request("/preview").headers.get("Cookie", ""))

        windows = wait_until("the pop-up window", lambda: [w for w in app.windows() if w != app.main])
        self.assertEqual(len(windows), 1)
        pop = windows[0]
        self.assertEqual(tool_name(pop), "Kelto")
        self.assertEqual(d.browser_opened(), [])

        # The pop-up's own request for a new window opens nothing. The next
        # click navigates the pop-up itself; once that page is there, the
        # first click has long been decided.
        app.click("#popBlank", role="preview", xid=pop)
        app.click("#popSelf", role="preview", xid=pop, navigates=True)
        d.builder.wait_report("ready", "preview", where=lambda r: "step=2" in r["href"])
        self.assertEqual(d.builder.report_list("ready", "pop-more"), [])
        self.assertEqual([r for r in d.builder.seen("/preview") if "pop-more" in r.target], [])
        self.assertEqual(sorted(app.windows()), sorted([app.main, pop]))
        self.assertEqual(d.browser_opened(), [])

        # Outside addresses from the pop-up still reach the browser.
        app.click("#popOutside", role="preview", xid=pop)
        d.wait_browser("https://outside.invalid/from-preview")

        # The app's windows were `main` and `pop1`, and no other: the window
        # geometry written at Quit lists them by label.
        X.key("ctrl+q")
        self.assertEqual(app.wait_exit(), 0, self.app_failed(app))
        with open(os.path.join(d.xdg["XDG_CONFIG_HOME"], d.state["app_id"], ".window-state.json")) as f:
            self.assertEqual(sorted(json.load(f)), ["main", "pop1"])

    def test_outside_addresses_reach_the_default_applications(self):
        d = self.desktop
        app = d.start_app()

        app.click("#linkOutside")
        d.wait_browser("https://outside.invalid/docs")
        app.click("#linkMail")
        d.wait_other("mailto:team@kelto.invalid?subject=Hello")
        app.click("#linkTel")
        d.wait_other("tel:+15550100")
        app.click("#btnOutsideOpen")
        d.wait_browser("https://outside.invalid/domains?from=builder")
        # The page got a window object, so it never thinks a pop-up was blocked.
        self.assertTrue(d.builder.wait_report("outside-opened", "main")["gotWindow"])

        self.assertEqual(d.browser_opened(), ["https://outside.invalid/docs",
                                              "https://outside.invalid/domains?from=builder"])
        self.assertEqual(d.other_opened(), ["mailto:team@kelto.invalid?subject=Hello", "tel:+15550100"])
        self.assertEqual(app.windows(), [app.main])
        main_is_unchanged(self, app)

        # A same-origin link that asks for a new window stays in the app.
        app.click("#linkSameBlank")
        d.builder.wait_report("ready", "pop-link")
        wait_until("the pop-up window", lambda: len(app.windows()) == 2)
        main_is_unchanged(self, app)

    def test_identity_provider_pages_never_load_in_the_main_window(self):
        d = self.desktop
        app = d.start_app()
        idp = "https://" + d.state["idp_host"]

        # A same-origin link into the builder's Google step: the browser
        # opens it (and, a loopback address, loads it).
        app.click("#linkIdpPath")
        d.wait_browser(d.builder_origin + "/auth/google/start")
        from_browser = d.builder.wait_request("/auth/google/start")
        self.assertIn("HeadlessChrome", from_browser.headers.get("User-Agent", ""))
        # The page sends itself to the identity provider's account host.
        app.click("#btnIdpScript")
        d.wait_browser(idp + "/o/oauth2/auth?client_id=kelto")
        # A frame inside the page asks for an account page.
        d.builder.run_in_page("main", f"""
            const f = document.createElement("iframe");
            f.src = "{idp}/frame?embedded=1";
            document.body.appendChild(f);
            return true;""")
        d.wait_browser(idp + "/frame?embedded=1")

        self.assertEqual(len(d.builder.seen("/auth/google/start")), 1, "only the browser loaded it")
        main_is_unchanged(self, app)
        self.assertEqual(app.windows(), [app.main])


def tool_name(xid):
    return tool("xdotool", "getwindowname", str(xid)).strip()
