// The native end of page commands, in the framework's own script world of the
// top frame: the page cannot read or change anything here, and frames inside
// the page cannot reach this world's message handler.
//
// What guards the boundary: only this world can post to the handler; it is
// injected into the top frame only; and the address of the calling document
// is read here, where no page script can change what it reads. The run's
// invoke key, written into this script only, shows the app that a message
// comes from this run's bridge. The document
// is named by a token made here at its start, so the app runs a delivery only
// in the very document that listened.
//
// The page side and this script talk over a channel of their own: an event
// target made here and handed to the page side once, at document start,
// before any script of the page runs. No page script can reach it, so none
// can see, forge or break the traffic on it, and an event on it goes to its
// own listeners only (no document, no window in its path). Everything called
// here was taken at start, so the page's elements, whose names shadow members
// of the document in every world, cannot get in the way either.
(function () {
  "use strict";
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var listen = uncurry(EventTarget.prototype.addEventListener);
  var unlisten = uncurry(EventTarget.prototype.removeEventListener);
  var detailOf = uncurry(Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get);
  var handler = window.webkit.messageHandlers.kelto;
  var stringify = JSON.stringify;
  var Custom = CustomEvent;
  var Mouse = MouseEvent;
  var doc = document;
  var loc = location;

  // @CHANNEL_EVENTS@

  var channel = new EventTarget();
  var bytes = crypto.getRandomValues(new Uint8Array(16));
  var documentToken = "";
  for (var i = 0; i < bytes.length; i++) documentToken += (bytes[i] + 256).toString(16).slice(1);
  var key = "@INVOKE_KEY@";
  var view = null;
  var head = null; // the start of every message: key, view, document
  var held = []; // [call text, address] until the view is known

  function answer(text) {
    dispatch(channel, new Custom(replyEvent, { detail: text }));
  }

  // The call's id, for an answer the app did not give: the page side's text
  // begins with "[" and the id.
  function idOf(call) {
    return +call.slice(1, call.indexOf(","));
  }

  function send(call, address) {
    handler.postMessage(head + stringify(address) + "," + call + "]").then(
      answer,
      function (e) {
        answer(stringify([idOf(call), false, String((e && e.message) || e)]));
      }
    );
  }

  listen(channel, requestEvent, function (e) {
    var call = detailOf(e);
    if (typeof call !== "string") return;
    // The address of this document when the call was made, as this world sees it.
    var address = loc.href;
    if (view === null) held[held.length] = [call, address];
    else send(call, address);
  });

  // Both sides start at document start, in an order the engine does not fix:
  // this side announces the channel when it starts (heard if the page side
  // came first) and when the page side greets it (if this side came first).
  // Once the page side has taken the channel it is never announced again.
  var claimed = false;
  listen(channel, claimEvent, function () {
    claimed = true;
  });
  function announce() {
    if (claimed) return;
    dispatch(doc, new Mouse(readyEvent, { relatedTarget: channel }));
    if (claimed) unlisten(doc, helloEvent, announce);
  }
  listen(doc, helloEvent, announce);
  announce();

  // The framework names the view once the document has been committed.
  globalThis.__keltoSetView = function (t) {
    if (view !== null) return;
    view = String(t);
    head = stringify([key, view, documentToken]).slice(0, -1) + ",";
    var q = held;
    held = [];
    for (var i = 0; i < q.length; i++) send(q[i][0], q[i][1]);
  };
  if (typeof globalThis.__keltoViewToken === "string") globalThis.__keltoSetView(globalThis.__keltoViewToken);

  // An event for a callback of the document with this token: dropped in any
  // other document the window may hold by the time it arrives.
  globalThis.__keltoDeliver = function (token, text) {
    if (token === documentToken) dispatch(channel, new Custom(deliveryEvent, { detail: text }));
  };
})();
