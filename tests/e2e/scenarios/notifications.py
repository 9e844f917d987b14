"""Desktop notifications: the page's KeltoDesktop.notify, and the attention
notice that the builder's question in the main window's title raises."""

from harness.desktop import X, tool, wait_until
from harness.scenario import Scenario

ATTENTION = ("Kelto needs your answer", "Your AI asked a question about your site.")
ASKING = "\u25cf Your answer needed\u2026"


class Notifications(Scenario):

    def focus_main(self, app):
        app.click("h2")
        wait_until("the main window to be active", lambda: X.active() == app.main)

    def test_notify_reaches_the_notification_server_only_while_the_app_is_in_the_background(self):
        d = self.desktop
        app = d.start_app()
        notify = "return await KeltoDesktop.notify({!r}, {!r});"

        self.focus_main(app)
        self.assertIsNone(d.builder.run_in_page("main", notify.format("While focused", "not shown")))
        d.focus_elsewhere()
        self.assertIsNone(d.builder.run_in_page("main", notify.format("Site published", "example.invalid is live")))
        # A missing title becomes "Kelto".
        self.assertIsNone(d.builder.run_in_page("main", notify.format("", "Export finished")))

        shown = d.wait_notification("Kelto", "Export finished")
        self.assertEqual(shown, [("Site published", "example.invalid is live"), ("Kelto", "Export finished")])

    def test_the_attention_title_raises_one_notice_while_main_is_in_the_background(self):
        d = self.desktop
        app = d.start_app()
        title = "document.title = {!r}; return document.title;"

        # The question while the user looks at the window: no notice.
        self.focus_main(app)
        app.click("#btnAsk")
        self.assertEqual(d.builder.run_in_page("main", "return document.title;"), ASKING)
        d.builder.run_in_page("main", title.format("Kelto builder"))

        # The question while the user is in another application.
        d.focus_elsewhere()
        d.builder.run_in_page("main", title.format(ASKING))
        d.wait_notification(*ATTENTION)
        # The window's own title stays the product's name.
        self.assertEqual(tool("xdotool", "getwindowname", str(app.main)).strip(), "Kelto")

        # Asked again at once: no second notice. The page's own notification
        # afterwards shows that everything before it has been delivered.
        d.builder.run_in_page("main", title.format("Kelto builder"))
        d.builder.run_in_page("main", title.format(ASKING + " Which colour?"))
        d.builder.run_in_page("main", "return await KeltoDesktop.notify('Marker', 'after the second question');")
        shown = d.wait_notification("Marker")
        self.assertEqual(shown, [ATTENTION, ("Marker", "after the second question")])
