// Test channels of the builder fixture (not part of any real builder page):
// report(kind, data) posts what the page sees to /report, and the page runs
// the scripts a test queues for its role at /cmd, posting each result back.
(function () {
  "use strict";
  var params = new URLSearchParams(location.search);
  var ROLE = params.get("role") || document.documentElement.getAttribute("data-role") || "main";
  // The same pages opened in the user's browser (no page script there) report
  // under roles of their own, so they never stand in for the app's windows.
  if (!window.__keltoDesktop) ROLE = "browser-" + ROLE;
  var LOAD = Math.random().toString(36).slice(2) + Date.now().toString(36);
  // The page's own fetch, taken before anything can wrap it: the channels
  // must not depend on what they observe.
  var send = window.fetch.bind(window);

  function report(kind, data) {
    var body = Object.assign({ kind: kind, role: ROLE, load: LOAD }, data || {});
    return send("/report", { method: "POST", body: JSON.stringify(body) }).catch(function () {});
  }

  // What every page reports when it has loaded.
  function sees() {
    var kd = window.KeltoDesktop;
    return {
      href: location.href,
      title: document.title,
      cb: "__KELTO_CB" in window ? window.__KELTO_CB : null,
      guard: window.__keltoDesktop === true,
      desktop: kd ? {
        keys: Object.keys(kd),
        app: kd.app,
        platform: kd.platform,
        notify: typeof kd.notify,
        openOutside: typeof kd.openOutside
      } : null,
      cookie: document.cookie,
      opener: !!window.opener,
      name: window.name
    };
  }

  async function poll() {
    for (;;) {
      var cmd = null;
      try {
        var r = await send("/cmd?role=" + encodeURIComponent(ROLE) + "&load=" + LOAD);
        if (r.status === 200) cmd = await r.json();
      } catch (e) {
        await new Promise(function (ok) { setTimeout(ok, 200); });
        continue;
      }
      if (!cmd) continue;
      try {
        var value = await new (Object.getPrototypeOf(async function () {}).constructor)(cmd.js)();
        await report("result", { id: cmd.id, value: value === undefined ? null : value });
      } catch (e) {
        await report("result", { id: cmd.id, error: String(e && e.stack || e) });
      }
    }
  }

  // Where the pointer last moved in the page: tests find the web view's place
  // inside its window by moving the real pointer and reading this.
  window.addEventListener("mousemove", function (e) {
    window.lastPointer = { x: e.clientX, y: e.clientY };
  }, true);

  // The last click of the user (not of a script) that the page received,
  // before any handler of the page or of the app's page script could stop it.
  window.addEventListener("click", function (e) {
    if (e.isTrusted) window.lastClick = { target: e.target };
  }, true);

  window.harness = { report: report, sees: sees, role: ROLE, load: LOAD };
  window.addEventListener("load", function () {
    report("ready", sees()).then(poll);
  });
})();
