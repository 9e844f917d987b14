// The native end of page commands, in the framework's own script world of the
// top frame: the page cannot read or call anything here, and frames inside
// the page cannot reach this world's message handler.
(function () {
  "use strict";
  var handler = window.webkit.messageHandlers.kelto;
  var token = null;
  var queue = [];

  function reply(id, outcome) {
    document.dispatchEvent(
      new CustomEvent("kelto-invoke-reply", {
        detail: JSON.stringify({ id: id, ok: !!outcome.ok, value: outcome.value, error: outcome.error }),
      })
    );
  }

  function send(call) {
    handler
      .postMessage({ view: token, key: call.key, cmd: call.cmd, args: call.args, url: call.url })
      .then(
        function (outcome) {
          reply(call.id, outcome);
        },
        function (e) {
          reply(call.id, { ok: false, error: String((e && e.message) || e) });
        }
      );
  }

  document.addEventListener("kelto-invoke-request", function (e) {
    if (typeof e.detail !== "string") return;
    var d;
    try {
      d = JSON.parse(e.detail);
    } catch (_) {
      return;
    }
    if (typeof d.id !== "number" || typeof d.cmd !== "string" || typeof d.args !== "string") return;
    // The address of this document, as this world sees it.
    var call = { id: d.id, key: String(d.key), cmd: d.cmd, args: d.args, url: location.href };
    if (token === null) queue.push(call);
    else send(call);
  });

  // Both sides start at document start, in an order the engine does not fix:
  // the page side holds its calls until the bridge has announced itself. The
  // bridge announces when it starts (heard if the page side came first) and
  // answers the page side's greeting (heard if the bridge came first).
  function announce() {
    document.dispatchEvent(new CustomEvent("kelto-bridge-ready"));
  }
  document.addEventListener("kelto-invoke-hello", announce);
  announce();

  // The framework names the view once the document has been committed.
  globalThis.__keltoSetView = function (t) {
    if (token !== null) return;
    token = String(t);
    var q = queue;
    queue = [];
    q.forEach(send);
  };
  if (typeof globalThis.__keltoViewToken === "string") globalThis.__keltoSetView(globalThis.__keltoViewToken);
})();
