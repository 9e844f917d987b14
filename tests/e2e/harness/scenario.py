"""Base class of the scenario tests: a fresh desktop for every test."""

import os
import unittest

from harness.desktop import Desktop


class Scenario(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.desktop = Desktop(os.environ["KELTO_E2E_STATE"], self.id().rsplit(".", 1)[-1][:40])
        self.desktop.__enter__()
        self.addCleanup(self.desktop.__exit__, None, None, None)

    def app_failed(self, app):
        out, err = app.output()
        return f"app stdout: {out[-2000:]!r}\napp stderr: {err[-4000:]!r}"
