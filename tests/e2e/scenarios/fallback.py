"""The connection-code fall-back: when the app's loopback listener cannot
start, the Google button leads to the builder's connection-code sign-in, and
the approval page that it opens is marked for Google."""

import json

from harness.desktop import X
from harness.scenario import Scenario


class ConnectionCode(Scenario):

    def test_google_click_without_a_listener_starts_the_connection_code_sign_in(self):
        d = self.desktop
        # No IPv4 socket can be bound in this run of the app.
        app = d.start_app(no_tcp_listener=True)
        self.assertEqual(app.ready["cb"], "")
        self.assertEqual(app.ready["desktop"]["keys"], ["app", "platform", "notify", "openOutside"])

        app.click("#signGoogle span")
        approval = d.product_origin + "/device?code=WXYZ-2345"
        d.wait_browser(approval + "&via=google")
        started = d.builder.wait_report("connect-started", "main")
        self.assertTrue(started["gotWindow"])
        # The browser shows the approval page, marked for Google.
        seen = d.product.wait_request("/device")
        self.assertEqual(seen.query, {"code": ["WXYZ-2345"], "via": ["google"]})

        state = d.builder.run_in_page("main", "return googleState();")
        self.assertEqual(state["label"], "Continue in your browser\u2026")
        self.assertTrue(state["gwait"])
        self.assertTrue(state["waitHidden"], "the builder's own waiting note stays hidden")
        self.assertTrue(state["connectDisabled"])
        self.assertEqual(state["connectHref"], approval)

        # Only the first approval address gets the mark: the link clicked by
        # hand afterwards goes out as it is.
        app.click("#connectLink")
        d.wait_browser(approval)
        self.assertEqual(d.browser_opened(), [approval + "&via=google", approval])

        # Without a callback address the e-mail request goes out as the page
        # wrote it.
        app.click("#email")
        X.type_text("bob@example.invalid")
        X.key("Return")
        request = d.builder.wait_request("/api/auth/email", "POST")
        self.assertEqual(json.loads(request.body), {"email": "bob@example.invalid"})
