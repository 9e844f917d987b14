"""The two sites the app talks to, served over https on 127.0.0.1 by the test.

- The builder site (the app's KELTO_URL): the pages in sites/builder/, a few
  API endpoints that the pages call, and two test channels: pages post what
  they see to /report, and fetch scripts to run from /cmd (a long poll), so a
  test can ask a page what it sees without touching its window.
- The product site: /go/google sends the browser on to its `next` address
  with "#s=" and a secret (once the test lets the identity step finish),
  /app-signed-in, /help and the connection-code approval page /device.

Every request is recorded (method, path with query, headers, body).
"""

import http.server
import json
import os
import random
import socket
import ssl
import threading
import time
import urllib.parse

from harness.masking import masked

HERE = os.path.dirname(os.path.abspath(__file__))
SITES = os.path.join(os.path.dirname(HERE), "sites")

# A long poll for page commands answers "nothing yet" after this long.
COMMAND_POLL_SECONDS = 10
# Upper bound for any wait on the sites' state.
PATIENCE_SECONDS = 30


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        self.path = urllib.parse.urlsplit(target).path
        self.query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
        self.headers = headers
        self.body = body

    def __repr__(self):
        return f"{self.method} {self.target}"


class Site:
    """One https server on 127.0.0.1:<port> with a request log."""

    def __init__(self, name, port, cert, key):
        self.name = name
        self.port = port
        self.origin = f"https://127.0.0.1:{port}"
        self.requests = []
        self.cond = threading.Condition()
        self.closing = False
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def _body(self):
                n = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(n) if n > 0 else b""

            def _handle(self):
                req = Request(self.command, self.path, dict(self.headers.items()), self._body())
                with site.cond:
                    site.requests.append(req)
                    site.cond.notify_all()
                try:
                    status, headers, body = site.answer(req)
                except Exception as e:  # a fault in the fixture shows in the test's output
                    status, headers, body = 500, {"Content-Type": "text/plain"}, repr(e).encode()
                if isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                headers = dict(headers)
                headers.setdefault("Content-Type", "text/html; charset=utf-8")
                headers.setdefault("Cache-Control", "no-store")
                for k, v in headers.items():
                    if isinstance(v, list):
                        for item in v:
                            self.send_header(k, item)
                    else:
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            do_GET = do_POST = do_HEAD = _handle

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def finish_request(self, request, client_address):
                # The handshake runs on the connection's own thread, so a
                # client that stalls holds only that thread.
                request.settimeout(PATIENCE_SECONDS)
                try:
                    tls = context.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError):
                    return
                try:
                    Handler(tls, client_address, self)
                finally:
                    try:
                        tls.close()
                    except OSError:
                        pass

            def handle_error(self, request, client_address):
                pass  # a browser that drops a connection is no fault of the site

        self.server = Server(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, name=f"site-{name}", daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        with self.cond:
            self.closing = True
            self.cond.notify_all()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

    def url(self, path):
        return self.origin + path

    # ---- the request log -------------------------------------------------

    def seen(self, path=None, method=None):
        with self.cond:
            return [r for r in self.requests
                    if (path is None or r.path == path) and (method is None or r.method == method)]

    def wait_request(self, path, method=None, count=1, timeout=PATIENCE_SECONDS):
        """The `count`-th request for `path`, once it has arrived."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [r for r in self.requests if r.path == path and (method is None or r.method == method)]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(masked(f"{self.name}: no {method or ''} {path} (#{count}) within "
                                                f"{timeout} s; seen: {self.requests}"))
                self.cond.wait(left)

    def answer(self, req):
        return 404, {"Content-Type": "text/plain"}, "not found"


def read_site_file(*parts):
    with open(os.path.join(SITES, *parts), encoding="utf-8") as f:
        return f.read()


class BuilderSite(Site):
    """The builder fixture, with the report and command channels."""

    def __init__(self, port, cert, key, product_origin):
        super().__init__("builder", port, cert, key)
        self.product_origin = product_origin
        self.reports = []
        self.commands = {}  # role -> list of pending {id, js}
        self.latest_load = {}  # role -> the load id of its newest page
        self.next_command = 0
        self.sessions = {}

    def page(self, name):
        text = read_site_file("builder", name)
        return text.replace("@PRODUCT@", self.product_origin)

    def answer(self, req):
        if req.path == "/" and req.method == "GET":
            return 200, {}, self.page("index.html")
        if req.path == "/preview" and req.method == "GET":
            return 200, {}, self.page("preview.html")
        if req.path == "/harness.js":
            return 200, {"Content-Type": "text/javascript"}, self.page("harness.js")
        if req.path.startswith("/auth/google"):
            return 200, {}, "<!doctype html><title>Builder Google step</title><p>Builder Google step</p>"
        if req.path == "/report" and req.method == "POST":
            data = json.loads(req.body.decode() or "null")
            with self.cond:
                self.reports.append(data)
                if data.get("kind") == "ready":
                    # Commands go to the newest page of a role only; a page
                    # that has gone may still have a poll open here.
                    self.latest_load[data.get("role")] = data.get("load")
                self.cond.notify_all()
            return 204, {"Content-Type": "text/plain"}, ""
        if req.path == "/cmd" and req.method == "GET":
            return self.hand_out_command(req.query.get("role", [""])[0], req.query.get("load", [""])[0])
        if req.path == "/api/auth/email" and req.method == "POST":
            return 200, {"Content-Type": "application/json"}, '{"sent":true}'
        if req.path == "/api/session" and req.method == "POST":
            # Finishing the sign-in: the builder trades the secret for its
            # session cookie.
            secret = req.body.decode()
            sid = "sid-" + secret[-12:]
            with self.cond:
                self.sessions[sid] = secret
            return 200, {"Content-Type": "text/plain",
                         "Set-Cookie": f"kelto_session={sid}; Path=/; Secure; SameSite=Lax"}, "ok"
        if req.path == "/api/preview" and req.method == "POST":
            return 200, {"Content-Type": "application/json"}, '{"path":"/preview?site=demo"}'
        if req.path == "/api/device" and req.method == "POST":
            return 200, {"Content-Type": "application/json"}, \
                json.dumps({"code": "WXYZ-2345", "url": self.product_origin + "/device?code=WXYZ-2345"})
        if req.path == "/favicon.ico":
            return 404, {"Content-Type": "text/plain"}, "not found"
        return 404, {"Content-Type": "text/plain"}, "not found"

    # ---- reports: what the pages see ------------------------------------

    def wait_report(self, kind, role=None, where=lambda r: True, count=1, timeout=PATIENCE_SECONDS):
        """The `count`-th report of `kind` (from pages of `role`) that `where` accepts."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [r for r in self.reports
                         if r.get("kind") == kind and (role is None or r.get("role") == role) and where(r)]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(masked(f"no report {kind!r} from {role!r} (#{count}) within {timeout} s; "
                                                f"reports: {json.dumps(self.reports)[-3000:]}"))
                self.cond.wait(left)

    def report_list(self, kind, role=None):
        with self.cond:
            return [r for r in self.reports if r.get("kind") == kind and (role is None or r.get("role") == role)]

    # ---- commands: scripts for a page to run -----------------------------

    def hand_out_command(self, role, load):
        deadline = time.monotonic() + COMMAND_POLL_SECONDS
        with self.cond:
            while not (self.commands.get(role) and self.latest_load.get(role) == load):
                left = deadline - time.monotonic()
                if left <= 0 or self.closing:
                    return 204, {"Content-Type": "text/plain"}, ""
                self.cond.wait(left)
            cmd = self.commands[role].pop(0)
        return 200, {"Content-Type": "application/json"}, json.dumps(cmd)

    def run_in_page(self, role, js, timeout=PATIENCE_SECONDS):
        """Runs `js` (the body of an async function) in the current page of
        `role` and gives what it returns (JSON). Raises when it throws."""
        with self.cond:
            self.next_command += 1
            cid = self.next_command
            self.commands.setdefault(role, []).append({"id": cid, "js": js})
            self.cond.notify_all()
        r = self.wait_report("result", role, where=lambda r: r.get("id") == cid, timeout=timeout)
        if "error" in r:
            raise AssertionError(masked(f"page script failed in {role}: {r['error']}\n{js}"))
        return r.get("value")


GOOGLE_STEP = """<!doctype html><meta charset="utf-8"><title>Sign in with Google (demo)</title>
<body style="font:16px system-ui,sans-serif;display:grid;place-items:center;min-height:90vh">
<div style="text-align:center"><h1>Sign in with Google</h1><p>This stands in for Google's own page.</p>
<button id="go" style="font:inherit;padding:10px 18px">Continue as Demo User</button></div>
<script>document.getElementById("go").onclick = function () { location.replace(@TARGET@); };</script>
"""


class ProductSite(Site):
    """The product site: the Google entry, the signed-in page, help and the
    connection-code approval page."""

    def __init__(self, port, cert, key, secret, interactive=False):
        super().__init__("product", port, cert, key)
        self.secret = secret
        # For people (the demo): the Google step is a page with a button.
        self.interactive = interactive
        # The identity step finishes when the test says so: until then
        # /go/google keeps the browser waiting, as a user at Google's page would.
        self.identity_done = threading.Event()
        self.identity_done.set()

    def answer(self, req):
        if req.path == "/go/google":
            nxt = req.query.get("next", [""])[0]
            if not self.identity_done.wait(PATIENCE_SECONDS):
                return 504, {"Content-Type": "text/plain"}, "the test never finished the identity step"
            if not nxt.startswith("http://127.0.0.1:"):
                return 400, {"Content-Type": "text/plain"}, "next must be a loopback address"
            target = nxt + "#s=" + urllib.parse.quote(self.secret, safe="")
            if self.interactive:
                return 200, {}, GOOGLE_STEP.replace("@TARGET@", json.dumps(target).replace("<", "\\u003c"))
            return 302, {"Location": target}, ""
        if req.path == "/email-link":
            # The link of a sign-in e-mail: the same hand-off as Google's.
            nxt = req.query.get("next", [""])[0]
            return 302, {"Location": nxt + "#s=" + urllib.parse.quote(self.secret, safe="")}, ""
        if req.path == "/app-signed-in":
            return 200, {}, "<!doctype html><title>Signed in</title><h1>You are signed in to Kelto</h1>"
        if req.path == "/help":
            return 200, {}, "<!doctype html><title>Kelto Help</title><h1>Kelto Help</h1>"
        if req.path == "/device":
            return 200, {}, "<!doctype html><title>Approve</title><h1>Approve this device</h1>"
        return 404, {"Content-Type": "text/plain"}, "not found"


def free_port(preferred=None, low=20000, high=32000):
    """A TCP port on 127.0.0.1 that nothing uses now, below the system's
    ephemeral range so that no other test's port-0 socket takes it meanwhile."""
    def usable(p):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", p))
                return True
            except OSError:
                return False

    if preferred and usable(preferred):
        return preferred
    for _ in range(200):
        p = random.randint(low, high)
        if usable(p):
            return p
    raise RuntimeError("no free port")
