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
//
// A message posted to the handler is copied onto the app's main thread, whole,
// before the app can look at it: a call whose message would be larger than
// the app takes is refused here, and never leaves the page's process.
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
  var limit = +"@COMMAND_LIMIT@"; // bytes of UTF-8
  var tooLarge = "@COMMAND_TOO_LARGE@";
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

  // Whether the message is within the limit in UTF-8, which is how the app
  // reads it. A UTF-16 unit takes at least one byte and at most three (a
  // surrogate pair, two units, four), so only a text between limit / 3 and
  // limit units needs counting, and no more than the limit of it. A lone
  // surrogate, which JSON.stringify never leaves unescaped, counts three.
  function fits(text) {
    var n = text.length;
    if (n > limit) return false;
    if (n * 3 <= limit) return true;
    var bytes = 0;
    for (var i = 0; i < n && bytes <= limit; i++) {
      var c = text.charCodeAt(i);
      if (c < 0x80) bytes += 1;
      else if (c < 0x800) bytes += 2;
      else if (c >= 0xd800 && c < 0xdc00 && i + 1 < n && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
        bytes += 4;
        i++;
      } else bytes += 3;
    }
    return bytes <= limit;
  }

  function send(call, address) {
    var message = head + stringify(address) + "," + call + "]";
    if (!fits(message)) {
      answer(stringify([idOf(call), false, tooLarge]));
      return;
    }
    handler.postMessage(message).then(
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
