"""The road of one sign-in: from the Google button in the main window,
through the user's browser and the app's loopback server, back to the main
window signed in."""

import contextlib
import io
import json
import os
import re
import shutil
import subprocess
import time
import urllib.parse

from harness import demo
from harness.desktop import X, wait_until
from harness.masking import masked
from harness.scenario import Scenario

CALLBACK = re.compile(r"^http://127\.0\.0\.1:([1-9][0-9]*)/cb\?st=[A-Za-z0-9]{24}$")
CALLBACK_TOKEN = re.compile(r"/cb\?st=([A-Za-z0-9]{24})$")


class SignIn(Scenario):

    def test_google_click_signs_the_main_window_in_through_the_browser(self):
        d = self.desktop
        app = d.start_app()

        # What the builder page sees at start.
        seen = app.ready
        self.assertEqual(seen["href"], d.builder_origin + "/")
        self.assertRegex(seen["cb"], CALLBACK)
        self.assertTrue(seen["guard"])
        self.assertEqual(seen["desktop"]["keys"], ["app", "platform", "notify", "openOutside"])
        self.assertIs(seen["desktop"]["app"], True)
        self.assertEqual(seen["desktop"]["notify"], "function")
        self.assertEqual(seen["desktop"]["openOutside"], "function")
        callback = seen["cb"]

        keep_picture(app)

        # The identity step waits until the test has moved the app away.
        d.product.identity_done.clear()
        app.click("#signGoogle span")
        entry = d.product_origin + "/go/google?next=" + urllib.parse.quote(callback, safe="")
        d.wait_browser(entry)
        d.product.wait_request("/go/google")
        # `make demo` prints what the browser is given: the entry address,
        # without the run's token.
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            demo.print_opened(d, {"browser": 0, "other": 0})
        token = CALLBACK_TOKEN.search(callback).group(1)
        self.assertIn(masked(entry), printed.getvalue())
        self.assertNotIn(token, printed.getvalue())
        self.assertNotIn(token, masked(entry))
        state = d.builder.run_in_page("main", "return googleState();")
        self.assertEqual(state["label"], "Continue in your browser\u2026")
        self.assertEqual(state["notes"], 1)

        # While the user signs in with Google, Kelto is minimised behind
        # another application.
        d.focus_elsewhere()
        X.minimize(app.main)
        wait_until("the main window to be minimised", lambda: X.minimized(app.main))

        before = int(time.time() * 1000)
        d.product.identity_done.set()
        back = d.builder.wait_report("ready", "main", where=lambda r: "signin=" in r["href"])
        after = int(time.time() * 1000)

        u = urllib.parse.urlsplit(back["href"])
        self.assertEqual(f"{u.scheme}://{u.netloc}", d.builder_origin)
        self.assertEqual(u.path, "/")
        query = urllib.parse.parse_qs(u.query)
        self.assertEqual(list(query), ["signin"])
        self.assertTrue(before <= int(query["signin"][0]) <= after, (before, query, after))
        self.assertEqual(u.fragment, "s=" + d.secret)

        # In front and focused.
        wait_until("the main window to be active", lambda: X.active() == app.main)
        self.assertFalse(X.minimized(app.main))

        # The browser left the callback page for the product site, and the
        # builder finished the sign-in with the secret.
        signed_in = d.product.wait_request("/app-signed-in")
        self.assertEqual(signed_in.method, "GET")
        self.assertEqual(d.builder.wait_request("/api/session", "POST").body.decode(), d.secret)
        self.assertIn("kelto_session=", d.builder.wait_report("signed-in", "main")["cookie"])

        # Quit: neither the secret nor the token appears in any output of
        # the app.
        X.key("ctrl+q")
        self.assertEqual(app.wait_exit(), 0, self.app_failed(app))
        out, err = app.output()
        for text in (out, err):
            self.assertNotIn(d.secret, text)
            self.assertNotIn(token, text)
        self.assertNotIn(d.secret, files_text(os.path.join(d.xdg["XDG_CONFIG_HOME"], d.state["app_id"])))

    def test_email_sign_in_request_carries_the_callback_and_its_link_signs_in(self):
        d = self.desktop
        app = d.start_app()
        callback = app.ready["cb"]
        self.assertRegex(callback, CALLBACK)

        app.click("#email")
        X.type_text("ada@example.invalid")
        X.key("Return")
        request = d.builder.wait_request("/api/auth/email", "POST")
        self.assertEqual(json.loads(request.body), {"email": "ada@example.invalid", "next": callback})
        d.builder.wait_report("email-sent", "main")

        # The user opens the link of the sign-in e-mail; it takes the same
        # road as Google's from the browser on.
        d.focus_elsewhere()
        link = d.product_origin + "/email-link?next=" + urllib.parse.quote(callback, safe="")
        d.others.append(subprocess.Popen([d.browser_command, link], env=d.env(), stdin=subprocess.DEVNULL))
        back = d.builder.wait_report("ready", "main", where=lambda r: "signin=" in r["href"])
        self.assertEqual(urllib.parse.urlsplit(back["href"]).fragment, "s=" + d.secret)
        wait_until("the main window to be active", lambda: X.active() == app.main)
        d.product.wait_request("/app-signed-in")


def files_text(folder):
    text = ""
    for base, _, names in os.walk(folder):
        for n in names:
            with open(os.path.join(base, n), errors="replace") as f:
                text += f.read()
    return text


def keep_picture(app):
    """A picture of the main window on the builder fixture, for the README."""
    target = os.environ.get("KELTO_E2E_SCREENSHOTS")
    if not target:
        return
    os.makedirs(target, exist_ok=True)
    # Two frames, so that the page has painted.
    app.d.builder.run_in_page(
        "main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;")
    path = os.path.join(app.d.root, "builder.png")
    X.screenshot(app.main, path)
    shutil.copy(path, os.path.join(target, "kelto-builder.png"))
