"""The user's desktop for one scenario: a private home with default
applications, the two fixture sites, the app itself, real input through
xdotool and the notification server (dunst) through dunstctl.

Everything a scenario starts is stopped and reaped when it ends: this process
makes itself the subreaper of everything below it, so the browser that the
app launches (and Chromium's helpers) come back to it once their parents have
gone.
"""

import ctypes
import json
import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import time

from harness.masking import masked
from harness.sites import BuilderSite, ProductSite, PATIENCE_SECONDS

HERE = os.path.dirname(os.path.abspath(__file__))
PR_SET_CHILD_SUBREAPER = 36
POLL_SECONDS = 0.05


def wait_until(what, predicate, timeout=PATIENCE_SECONDS):
    """Polls `predicate` until it gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(masked(f"timed out after {timeout} s waiting for {what}"))
        time.sleep(POLL_SECONDS)


def tool(*argv, check=True, timeout=20):
    r = subprocess.run(list(argv), stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout


def descendants(root_pid):
    """Every live process below `root_pid`."""
    parent = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        parent[int(entry)] = int(fields[1])
    out = []
    for pid in parent:
        p = pid
        while p in parent and p != root_pid and p > 1:
            p = parent[p]
        if p == root_pid and pid != root_pid:
            out.append(pid)
    return out


def stop_everything_below_me():
    me = os.getpid()
    for sig, grace in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
        pids = descendants(me)
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            reap()
            if not descendants(me):
                break
            time.sleep(POLL_SECONDS)
    reap()


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


# ---- the X display ----------------------------------------------------------

class X:
    """Windows, pointer and keyboard of the session's X display (xdotool)."""

    @staticmethod
    def windows(pid, name="^Kelto$"):
        out = tool("xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", name, check=False)
        return [int(w) for w in out.split()]

    @staticmethod
    def active():
        out = tool("xdotool", "getactivewindow", check=False).strip()
        return int(out) if out else None

    @staticmethod
    def geometry(xid):
        out = tool("xdotool", "getwindowgeometry", "--shell", str(xid))
        g = dict(line.split("=", 1) for line in out.split())
        return {k: int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}

    @staticmethod
    def minimized(xid):
        out = tool("xprop", "-id", str(xid), "_NET_WM_STATE", check=False)
        return "_NET_WM_STATE_HIDDEN" in out

    @staticmethod
    def key(*keys):
        tool("xdotool", "key", "--clearmodifiers", *keys)

    @staticmethod
    def type_text(text):
        tool("xdotool", "type", "--delay", "20", text)

    @staticmethod
    def move_pointer(xid, x, y):
        tool("xdotool", "mousemove", "--sync", "--window", str(xid), str(x), str(y))

    @staticmethod
    def click(xid, x, y):
        tool("xdotool", "mousemove", "--sync", "--window", str(xid), str(x), str(y), "click", "1")

    @staticmethod
    def activate(xid):
        tool("xdotool", "windowactivate", "--sync", str(xid))

    @staticmethod
    def minimize(xid):
        tool("xdotool", "windowminimize", "--sync", str(xid))

    @staticmethod
    def screenshot(xid, path):
        tool("import", "-window", str(xid), path, timeout=60)


# ---- the scenario's desktop ------------------------------------------------

BROWSER = """#!/bin/sh
# The test user's default browser: writes down every address it is given and
# opens only loopback addresses, in Chromium that stays off the network
# (headless in tests). Anything else is merely recorded.
printf '%s\\n' "$1" >> '{root}/opened-browser'
case "$1" in
  http://127.0.0.1:*|https://127.0.0.1:*) ;;
  *) exit 0 ;;
esac
profile=$(mktemp -d '{root}/chromium.XXXXXX')
exec env {hide_desktop} \\
  timeout -k 5 {limit} chromium {headless} --no-sandbox --disable-gpu --no-first-run \\
  --disable-background-networking --disable-component-update --disable-sync \\
  --disable-extensions --disable-default-apps --no-default-browser-check --password-store=basic \\
  --no-proxy-server --host-resolver-rules='MAP * ~NOTFOUND , EXCLUDE 127.0.0.1' \\
  --disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,MediaRouter,OptimizationHints \\
  --ignore-certificate-errors-spki-list='{spki}' \\
  "--user-data-dir=$profile" "$1" > "$profile.log" 2>&1
"""

RECORDER = """#!/bin/sh
# The test user's mail and telephony program: writes down what it is given.
printf '%s\\n' "$1" >> '{root}/opened-other'
"""


class Desktop:
    """One scenario's world. Use as a context manager."""

    def __init__(self, state_path, name, *, demo=False):
        self.demo = demo
        with open(state_path) as f:
            self.state = json.load(f)
        self.name = name
        self.binary = self.state["binary"]
        self.ports = self.state["ports"]
        self.builder_origin = self.state["settings"]["KELTO_URL"]
        self.product_origin = self.state["settings"]["KELTO_PRODUCT_SITE"]
        self.secret = "kE2e-" + secrets.token_urlsafe(18).replace("-", "x").replace("_", "y")
        self.apps = []
        self.others = []

    # ---- set-up and tear-down ----

    def __enter__(self):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "PR_SET_CHILD_SUBREAPER")
        self.root = tempfile.mkdtemp(prefix=f"kelto-e2e-{self.name}.")
        try:
            # The demo runs on the user's own desktop, whatever its
            # notification server; the tests read dunst's.
            self.notifications_before = 0 if self.demo else max(
                [i for i, _, _ in self._notification_rows()], default=0)
            self._make_home()
            self.builder = BuilderSite(self.ports["builder"], self.state["cert"], self.state["key"],
                                       self.product_origin).start()
            self.product = ProductSite(self.ports["product"], self.state["cert"], self.state["key"],
                                       self.secret, interactive=self.demo).start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for app in self.apps:
            app.stop()
        for p in self.others:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        stop_everything_below_me()
        for site in ("builder", "product"):
            if hasattr(self, site):
                getattr(self, site).stop()
        if os.environ.get("KELTO_E2E_KEEP"):
            print(f"e2e: kept {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)
        return False

    def _make_home(self):
        r = self.root
        self.home = os.path.join(r, "home")
        self.xdg = {
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(r, "config"),
            "XDG_DATA_HOME": os.path.join(r, "data"),
            "XDG_CACHE_HOME": os.path.join(r, "cache"),
            "XDG_STATE_HOME": os.path.join(r, "state"),
        }
        for d in self.xdg.values():
            os.makedirs(d, exist_ok=True)
        bin_dir = os.path.join(r, "bin")
        os.makedirs(bin_dir)
        if self.demo:
            # A browser window the user sees, on the user's display.
            browser = BROWSER.format(root=r, spki=self.state["spki"], hide_desktop="", limit=24 * 3600,
                                     headless="--new-window")
        else:
            # Headless needs no display or session bus; without them Chromium
            # starts no desktop services.
            browser = BROWSER.format(root=r, spki=self.state["spki"],
                                     hide_desktop="-u DISPLAY -u WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS=disabled:",
                                     limit=300, headless="--headless=new")
        self._write(os.path.join(bin_dir, "browser"), browser, 0o755)
        self._write(os.path.join(bin_dir, "recorder"), RECORDER.format(root=r), 0o755)
        apps = os.path.join(self.xdg["XDG_DATA_HOME"], "applications")
        os.makedirs(apps)
        self._write(os.path.join(apps, "kelto-e2e-browser.desktop"),
                    "[Desktop Entry]\nType=Application\nName=Test Browser\n"
                    f"Exec={bin_dir}/browser %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        self._write(os.path.join(apps, "kelto-e2e-recorder.desktop"),
                    "[Desktop Entry]\nType=Application\nName=Test Mail and Phone\n"
                    f"Exec={bin_dir}/recorder %u\n"
                    "MimeType=x-scheme-handler/mailto;x-scheme-handler/tel;\n")
        self._write(os.path.join(self.xdg["XDG_CONFIG_HOME"], "mimeapps.list"),
                    "[Default Applications]\n"
                    "x-scheme-handler/http=kelto-e2e-browser.desktop\n"
                    "x-scheme-handler/https=kelto-e2e-browser.desktop\n"
                    "x-scheme-handler/mailto=kelto-e2e-recorder.desktop\n"
                    "x-scheme-handler/tel=kelto-e2e-recorder.desktop\n")
        self.browser_command = os.path.join(bin_dir, "browser")

    @staticmethod
    def _write(path, text, mode=0o644):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def env(self):
        env = {k: v for k, v in os.environ.items()
               if k in ("PATH", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "LANG", "LC_ALL", "TMPDIR")}
        env.update(self.xdg)
        # The accessibility bus answers slowly on a busy machine and is not
        # what these tests look at.
        env["NO_AT_BRIDGE"] = "1"
        return env

    # ---- what the default applications were given ----

    def _lines(self, name):
        try:
            with open(os.path.join(self.root, name)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def browser_opened(self):
        return self._lines("opened-browser")

    def other_opened(self):
        return self._lines("opened-other")

    def wait_browser(self, url, timeout=PATIENCE_SECONDS):
        return wait_until(f"the browser to be given {url}", lambda: url in self.browser_opened(), timeout)

    def wait_other(self, url, timeout=PATIENCE_SECONDS):
        return wait_until(f"the mail/phone program to be given {url}", lambda: url in self.other_opened(), timeout)

    # ---- the notification server ----

    @staticmethod
    def _notification_rows():
        # Closing moves what dunst shows into its history, which lists it.
        tool("dunstctl", "close-all")
        h = json.loads(tool("dunstctl", "history") or "{}")
        rows = []
        for group in h.get("data", []):
            for n in group:
                rows.append((n["id"]["data"], n["summary"]["data"], n["body"]["data"]))
        return sorted(rows)

    def notifications(self):
        """Every notification dunst has received in this scenario, oldest
        first: (summary, body). Ids only grow; earlier scenarios' are left out."""
        return [(s, b) for i, s, b in self._notification_rows() if i > self.notifications_before]

    def wait_notification(self, summary, body=None, timeout=PATIENCE_SECONDS):
        def found():
            shown = self.notifications()
            return shown if any(s == summary and (body is None or b == body) for s, b in shown) else None
        return wait_until(f"the notification {summary!r}", found, timeout)

    # ---- another application, to put Kelto in the background ----

    def other_window(self):
        """A window of another program (xmessage), for taking the focus away."""
        if not hasattr(self, "_other_xid"):
            p = subprocess.Popen(["xmessage", "-geometry", "+1500+900", "-title", "Another app",
                                  "Another application"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env())
            self.others.append(p)
            self._other_xid = wait_until("the other application's window",
                                         lambda: X.windows(p.pid, name="^Another app$"))[0]
        return self._other_xid

    def focus_elsewhere(self):
        xid = self.other_window()
        X.activate(xid)
        wait_until("the other application to be active", lambda: X.active() == xid)

    # ---- the app ----

    def start_app(self, *, no_tcp_listener=False, wait=True):
        app = App(self, no_tcp_listener=no_tcp_listener)
        self.apps.append(app)
        if wait:
            app.wait_main()
        return app

    def run_second_start(self, timeout=PATIENCE_SECONDS):
        """Starts the app again and waits for that process to end."""
        r = subprocess.run([self.binary], env=self.env(), cwd=self.home, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=timeout)
        return r


class App:
    """One run of bin/kelto."""

    def __init__(self, desktop, *, no_tcp_listener=False):
        self.d = desktop
        n = len(desktop.apps) + 1
        self.out_path = os.path.join(desktop.root, f"app{n}.out")
        self.err_path = os.path.join(desktop.root, f"app{n}.err")
        argv = [desktop.binary]
        if no_tcp_listener:
            argv = ["python3", os.path.join(HERE, "no_tcp_listener.py")] + argv
        self.proc = subprocess.Popen(argv, env=desktop.env(), cwd=desktop.home, stdin=subprocess.DEVNULL,
                                     stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))
        self.main = None
        self.offsets = {}

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        with open(self.out_path, errors="replace") as f, open(self.err_path, errors="replace") as g:
            return f.read(), g.read()

    def alive(self):
        return self.proc.poll() is None

    def wait_main(self):
        """Waits for the main window and for its builder page to report."""
        def main_window():
            if not self.alive():
                raise AssertionError(masked(f"the app ended early: {self.proc.returncode}: {self.output()}"))
            return X.windows(self.pid)
        self.main = wait_until("the main window", main_window)[0]
        self.ready = self.d.builder.wait_report("ready", "main")
        return self.main

    def windows(self):
        return X.windows(self.pid)

    def wait_exit(self, timeout=PATIENCE_SECONDS):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the app did not end")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    # ---- real input into a page ----

    def page_offset(self, xid, role):
        """Where the web view's top-left corner lies in the window `xid`: the
        real pointer moves to a known spot and the page says where it arrived."""
        if (xid, role) in self.offsets:
            return self.offsets[(xid, role)]
        b = self.d.builder
        seen = lambda: b.run_in_page(role, "return window.lastPointer;")  # noqa: E731
        # A first move, so that the second one is a move even when the
        # pointer already was there; the second is read once the first has
        # arrived, so that no late event of the first is taken for it.
        b.run_in_page(role, "window.lastPointer = null; return true;")
        X.move_pointer(xid, 290, 290)
        wait_until("the page to see the pointer", seen)
        b.run_in_page(role, "window.lastPointer = null; return true;")
        X.move_pointer(xid, 300, 300)
        at = wait_until("the page to see the pointer move", seen)
        offset = (300 - at["x"], 300 - at["y"])
        self.offsets[(xid, role)] = offset
        return offset

    def element_center(self, role, selector):
        return self.d.builder.run_in_page(role, f"""
            const el = document.querySelector({json.dumps(selector)});
            if (!el) throw new Error("no element " + {json.dumps(selector)});
            el.scrollIntoView({{block: "center"}});
            const r = el.getBoundingClientRect();
            return {{x: Math.round(r.left + Math.min(r.width / 2, 40)), y: Math.round(r.top + r.height / 2)}};""")

    def click(self, selector, role="main", xid=None, navigates=False):
        """Clicks the element with the real pointer, as a user would, and
        (unless the click takes the page away) checks that the page got it."""
        xid = xid or self.main
        dx, dy = self.page_offset(xid, role)
        at = self.element_center(role, selector)
        self.d.builder.run_in_page(role, "window.lastClick = null; return true;")
        X.click(xid, at["x"] + dx, at["y"] + dy)
        if navigates:
            return
        wait_until(f"the page to get the click on {selector}", lambda: self.d.builder.run_in_page(role, f"""
            const el = document.querySelector({json.dumps(selector)}), c = window.lastClick;
            return !!c && el.contains(c.target);"""))
