"""Runs one scenario module of the end-to-end tests.

    python3 e2e.py STATE_JSON SCENARIO [unittest args...]

STATE_JSON is written by the variant build (harness/variant.py); SCENARIO
names a module in scenarios/. Needs a desktop session (DISPLAY, a D-Bus
session bus with dunst, a window manager); tests/e2e/run provides one.
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "scenarios"))

from harness.masking import MaskedStream  # noqa: E402


def main():
    state, scenario = sys.argv[1], sys.argv[2]
    os.environ["KELTO_E2E_STATE"] = os.path.abspath(state)
    module = __import__(scenario)
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    if len(sys.argv) > 3:
        wanted = sys.argv[3:]
        suite = unittest.TestSuite(t for s in suite for t in s if any(w in t.id() for w in wanted))
    # A failure shows what a test compared, and that may be a callback
    # address: the run's output carries no sign-in token.
    sys.stdout, sys.stderr = MaskedStream(sys.stdout), MaskedStream(sys.stderr)
    try:
        result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
    sys.exit(0 if result.wasSuccessful() and result.testsRun > 0 else 1)


if __name__ == "__main__":
    main()
