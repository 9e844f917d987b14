// The page side of page commands, in the page's own script world, top frame
// only, before the page's first script.
//
//   window.__KELTO_INVOKE__(command, args) -> Promise
//     resolves with the command's JSON result; rejects with the error text.
//   window.__KELTO_INVOKE__.callback(fn) -> id
//     registers fn for the event commands: plugin:event|listen takes
//     {event, handler: id}; each emit calls fn({event, id, payload}).
//
// Calls travel as DOM events to the bridge, which lives in a script world of
// its own that frames inside the page cannot reach.
(function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__KELTO_INVOKE__")) return;
  var key = "@INVOKE_KEY@";
  var requestEvent = "kelto-invoke-request";
  var replyEvent = "kelto-invoke-reply";
  var helloEvent = "kelto-invoke-hello";
  var readyEvent = "kelto-bridge-ready";
  // Taken now, before the page's scripts can replace them.
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var Custom = CustomEvent;
  var PromiseCtor = Promise;
  var define = Object.defineProperty;
  var pending = new Map();
  var callbacks = new Map();
  var nextCall = 1;
  var nextCallback = 1;
  // Requests made before the bridge has announced itself, in call order.
  var held = [];
  var bridgeReady = false;

  function send(detail) {
    dispatch.call(doc, new Custom(requestEvent, { detail: detail }));
  }

  // The bridge starts in its own world, before or after this script: it
  // announces itself when it starts and again when greeted.
  listen.call(doc, readyEvent, function () {
    if (bridgeReady) return;
    bridgeReady = true;
    var q = held;
    held = [];
    for (var i = 0; i < q.length; i++) send(q[i]);
  });

  listen.call(doc, replyEvent, function (e) {
    if (typeof e.detail !== "string") return;
    var r;
    try {
      r = parse(e.detail);
    } catch (_) {
      return;
    }
    var p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(r.value);
    else p.reject(r.error);
  });

  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      var body = stringify(args === undefined ? {} : args);
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      var detail = stringify({ id: id, key: key, cmd: String(command), args: body === undefined ? "null" : body });
      if (bridgeReady) send(detail);
      else held[held.length] = detail;
    });
  }

  define(invoke, "callback", {
    value: function (fn) {
      var id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
  });
  define(invoke, "deliver", {
    value: function (id, event) {
      var fn = callbacks.get(id);
      if (typeof fn === "function") fn(event);
    },
  });
  define(window, "__KELTO_INVOKE__", { value: invoke, enumerable: false });
  dispatch.call(doc, new Custom(helloEvent));
})();
