// Kelto Desktop page script.
//
// Runs at document start in the top frame of every application window, before
// any script of the page, on every page load. It teaches the builder site its
// desktop manners without any change to the site:
//   - pages of the page's own origin stay inside the app (links navigate the
//     window; new windows become app pop-up windows);
//   - every other web address, and every mailto:/tel: address, goes to the
//     user's default application through the page command `open_external`;
//   - the page learns it runs in the app (`KeltoDesktop`) and may raise a
//     system notification through the page command `notify`;
//   - Google sign-in happens in the user's browser and comes back through the
//     app's loopback hand-off (`__KELTO_CB`, set by the line before this text).
//
// The page's clock and timers (Date.now, setTimeout, clearTimeout) are looked
// up at each use, never cached, so that they stay the page's own.
(function () {
  "use strict";

  var w = window;

  // Installation: once per window global. The app may run this text again in
  // the same page; a second run must not wrap window.open or fetch twice.
  if (w.__keltoDesktop) return;
  w.__keltoDesktop = true;

  // Fixed for the life of the page. Same-origin means equal to HOME, the
  // page's own origin, not to the builder origin (they agree on builder pages).
  var HOME = location.origin;
  // Asks the engine for a real new window; in the main window that reaches
  // the app's new-window rule.
  var realOpen = w.open.bind(w);

  var viaGoogle = 0; // page-clock time of the last Google click without CB
  var gTimer = null; // the Google button's pending reset timer

  // The product site's origin, compiled into this text at build time.
  var STORE = "@KELTO_PRODUCT_SITE@";

  var GOOGLE_WAIT_MS = 60000;
  var GOOGLE_RESET_MS = 5 * 60 * 1000;
  var G_CSS =
    "html.kelto-gwait #connectWait{display:none!important}" +
    "#keltoGNote{margin:10px 0 0;text-align:center;font-size:13.5px;opacity:.65}";
  var G_LABEL = "Continue in your browser\u2026";
  var G_NOTE =
    "Finish signing in with Google in your browser. " +
    "This window signs you in by itself. Didn't open? Click the button again.";

  function noop() {}

  // The absolute form of u, resolved against the page's current address;
  // "" when it does not resolve.
  function abs(u) {
    try {
      return new URL(String(u), location.href).href;
    } catch (e) {
      return "";
    }
  }

  // True when u is an absolute address of the page's own origin.
  function ours(u) {
    try {
      return new URL(u).origin === HOME;
    } catch (e) {
      return false;
    }
  }

  // Calls a page command through the framework's bridge, looked up at call
  // time. A missing or throwing bridge becomes a rejected promise, so callers
  // have a single failure path.
  function invoke(command, args) {
    try {
      return Promise.resolve(w.__KELTO_INVOKE__(command, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // The nearest element matching sel, from the event's target upwards.
  function closestTo(ev, sel) {
    var n = ev.target;
    if (n && n.nodeType !== 1) n = n.parentElement;
    return n && typeof n.closest === "function" ? n.closest(sel) : null;
  }

  // The outside rule: hands u (absolute) to the user's default application.
  function outside(u) {
    // After a Google click without a callback address the builder's
    // connection-code flow opens a "/device?" approval page; the mark tells
    // the product site to offer Google there. Only the first one gets it.
    if (viaGoogle !== 0 && Date.now() - viaGoogle < GOOGLE_WAIT_MS && u.indexOf("/device?") !== -1) {
      viaGoogle = 0;
      u = u + "&via=google";
    }
    if (/^(https?|mailto|tel):/i.test(u)) {
      invoke("open_external", { url: u }).then(noop, function () {
        // Refused or failed: let the engine try. In the main window the
        // new-window rule still sends another origin to the browser.
        try {
          realOpen(u, "_blank");
        } catch (e) {
          /* nothing to report */
        }
      });
    }
  }

  w.KeltoDesktop = {
    app: true,
    platform: navigator.platform,
    // Never rejects: null after the command ran, undefined after any failure.
    notify: function (title, body) {
      try {
        var args = { title: title ? String(title) : "Kelto", body: body ? String(body) : "" };
        return invoke("notify", args).then(
          function (r) {
            return r;
          },
          function () {
            return undefined;
          }
        );
      } catch (e) {
        return Promise.resolve(undefined);
      }
    },
    openOutside: function (u) {
      var a = abs(u);
      if (a) outside(a);
    }
  };

  // A stand-in for a new window whose address is not decided yet. Pages often
  // open a blank window first and set its address once a request finishes;
  // only then do we know whether it stays in the app or goes to the browser.
  function laterWin(name, features) {
    var real = null;

    function go(h) {
      var u = abs(h);
      if (!u) return;
      if (ours(u)) real = realOpen(u, name, features);
      else outside(u);
    }

    var loc = {
      assign: function (h) {
        go(h);
      },
      replace: function (h) {
        go(h);
      },
      toString: function () {
        return "about:blank";
      }
    };
    Object.defineProperty(loc, "href", {
      enumerable: true,
      get: function () {
        return "about:blank";
      },
      set: go
    });

    var win = {
      document: { write: noop, writeln: noop, close: noop, open: noop },
      focus: function () {
        if (real) real.focus();
      },
      blur: noop,
      close: function () {
        if (real) real.close();
      },
      postMessage: noop,
      opener: w
    };
    Object.defineProperty(win, "location", {
      enumerable: true,
      get: function () {
        return loc;
      },
      set: go
    });
    Object.defineProperty(win, "closed", {
      enumerable: true,
      get: function () {
        return real ? real.closed : false;
      }
    });
    return win;
  }

  // window.open: same-origin windows open for real (app pop-ups); others go
  // to the browser. The caller never gets null for those, so it never thinks
  // a pop-up was blocked.
  w.open = function (url, name, features) {
    if (url === null || url === undefined || url === "" || url === "about:blank") return laterWin(name, features);
    var u = abs(url);
    if (!u) return laterWin(name, features);
    if (ours(u)) return realOpen(u, name, features);
    outside(u);
    return laterWin(name, features);
  };

  var CB = w.__KELTO_CB ? String(w.__KELTO_CB) : "";

  // The e-mail sign-in link must lead back to this app's loopback callback,
  // so the request body gains `next`. Without a callback address, fetch stays
  // the page's own.
  if (CB) {
    var realFetch = w.fetch.bind(w);
    w.fetch = function (resource, options) {
      var opts = options;
      try {
        // A Request object never matches: its text form is not its address.
        if (String(resource).endsWith("/api/auth/email") && options && typeof options.body === "string") {
          var data = JSON.parse(options.body);
          if (data !== null && typeof data === "object" && !Array.isArray(data)) {
            data.next = CB;
            // A copy: the page's own options object stays as it was.
            opts = Object.assign({}, options, { body: JSON.stringify(data) });
          }
        }
      } catch (e) {
        opts = options;
      }
      return realFetch(resource, opts);
    };
  }

  function gReset() {
    var g = document.getElementById("signGoogle");
    var label = g ? g.getAttribute("data-label") : null;
    if (label) {
      var sp = g.querySelector("span");
      if (sp) sp.textContent = label;
      g.removeAttribute("data-label");
    }
    var note = document.getElementById("keltoGNote");
    if (note) note.remove();
    if (document.documentElement) document.documentElement.classList.remove("kelto-gwait");
    if (gTimer !== null) clearTimeout(gTimer);
    gTimer = null;
  }

  // The Google button. Installed before the link listener so that its
  // stopImmediatePropagation keeps that listener (and the page's) away.
  document.addEventListener(
    "click",
    function (ev) {
      var g = closestTo(ev, "#signGoogle");
      if (!g) return;
      ev.preventDefault();
      ev.stopImmediatePropagation();

      if (CB) {
        outside(STORE + "/go/google?next=" + encodeURIComponent(CB));
      } else {
        // No loopback callback: fall back to the builder's connection-code
        // sign-in and mark its approval page for Google (see outside).
        var con = document.getElementById("btnConnect");
        var link = document.getElementById("connectLink");
        viaGoogle = Date.now();
        if (con && con.disabled && link && link.href) outside(link.href);
        else if (con) con.click();
        document.documentElement.classList.add("kelto-gwait");
      }

      if (!document.getElementById("keltoGCss")) {
        var st = document.createElement("style");
        st.id = "keltoGCss";
        st.textContent = G_CSS;
        (document.head || document.documentElement).appendChild(st);
      }

      var sp = g.querySelector("span");
      if (sp && !g.hasAttribute("data-label")) {
        g.setAttribute("data-label", sp.textContent);
        sp.textContent = G_LABEL;
      }

      if (!document.getElementById("keltoGNote")) {
        var p = document.createElement("p");
        p.id = "keltoGNote";
        p.textContent = G_NOTE;
        g.insertAdjacentElement("afterend", p);
      }

      if (gTimer !== null) clearTimeout(gTimer);
      gTimer = setTimeout(gReset, GOOGLE_RESET_MS);
    },
    true
  );

  // Link clicks: mailto:, tel: and other-origin web links go to the outside
  // rule; everything else is left to the engine (and the app's rules).
  document.addEventListener(
    "click",
    function (ev) {
      if (ev.defaultPrevented || ev.button !== 0) return;
      var a = closestTo(ev, "a[href]");
      if (!a) return;
      var u = abs(a.getAttribute("href"));
      if (!u || /^javascript:/i.test(u)) return;
      if (/^(mailto|tel):/i.test(u)) {
        ev.preventDefault();
        outside(u);
      } else if (!ours(u) && /^https?:/i.test(u)) {
        ev.preventDefault();
        outside(u);
      }
    },
    true
  );
})();
