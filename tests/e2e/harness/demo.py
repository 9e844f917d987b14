"""`make demo`: the app, built against local copies of the builder and
product sites, on the user's display.

    python3 -m harness.demo SOURCE_DIR VARIANT_DIR [BUILD_TYPE]

Builds the app variant (as the end-to-end tests do), serves the two sites on
127.0.0.1, and starts the app with a private home whose default browser is a
Chromium that opens only loopback addresses; mail and phone links, and web
addresses outside this machine, are printed instead of opened. Ends when the
app ends (or on Ctrl+C), and stops everything it started.
"""

import os
import signal
import sys
import threading
import time

from harness import variant
from harness.desktop import Desktop
from harness.masking import masked


def print_opened(desktop, shown):
    """Prints what the app has handed to the default applications since
    `shown` (how many addresses of each kind were printed; updated). The
    Google entry carries the sign-in callback address: its token is masked."""
    for kind, lines in (("browser", desktop.browser_opened()), ("other", desktop.other_opened())):
        for line in lines[shown[kind]:]:
            where = "the browser opens" if line.startswith(("http://127.0.0.1:", "https://127.0.0.1:")) \
                else "would open outside the demo"
            print(f"  [demo] {where}: {masked(line)}", flush=True)
        shown[kind] = len(lines)


def follow(desktop, stop):
    shown = {"browser": 0, "other": 0}
    while not stop.is_set():
        print_opened(desktop, shown)
        stop.wait(0.3)


def main():
    source, variant_dir = sys.argv[1], sys.argv[2]
    build_type = sys.argv[3] if len(sys.argv) > 3 else "RelWithDebInfo"
    print("demo: building the app against local sites (the first time takes a few minutes)…", flush=True)
    sys.argv = [sys.argv[0], source, variant_dir, build_type]
    variant.main()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with Desktop(os.path.join(variant_dir, "e2e-state.json"), "demo", demo=True) as d:
        print(f"""
demo: the builder site  {d.builder_origin}/
      the product site  {d.product_origin}/
Try every road in the Kelto window: "Sign in with Google" (the browser asks you
to continue as a demo user and hands you back to Kelto, signed in), the e-mail
form, "Preview site" (a pop-up window inside Kelto), the links (outside ones go
to the browser, mailto:/tel: to their programs), "Ask the assistant" while
Kelto is in the background, Help > Kelto Help. Quit Kelto to end the demo.
""", flush=True)
        stop = threading.Event()
        printer = threading.Thread(target=follow, args=(d, stop), daemon=True)
        printer.start()
        app = d.start_app(wait=False)
        try:
            while app.alive():
                time.sleep(0.3)
        except KeyboardInterrupt:
            pass
        finally:
            stop.set()
            printer.join()
        print(f"demo: Kelto ended ({app.proc.returncode}); stopping the sites and the browser.", flush=True)


if __name__ == "__main__":
    main()
