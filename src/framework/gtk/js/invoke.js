// The page side of page commands, in the page's own script world, top frame
// only, before the page's first script.
//
//   window.__KELTO_INVOKE__(command, args) -> Promise
//     resolves with the command's JSON result; rejects with the error text.
//   window.__KELTO_INVOKE__.callback(fn) -> id
//     registers fn for the event commands: plugin:event|listen takes
//     {event, handler: id}; each emit calls fn({event, id, payload}).
//
// Calls travel to the bridge, which lives in a script world of its own that
// frames inside the page cannot reach, over a channel that the bridge hands
// over at document start; no script of the page ever holds it.
(function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__KELTO_INVOKE__")) return;
  // Taken now, before the page's scripts can replace them, and never looked
  // up on the document later, where the page's named elements shadow them.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var listen = uncurry(EventTarget.prototype.addEventListener);
  var unlisten = uncurry(EventTarget.prototype.removeEventListener);
  var detailOf = uncurry(Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get);
  var relatedTargetOf = uncurry(Object.getOwnPropertyDescriptor(MouseEvent.prototype, "relatedTarget").get);
  var mapGet = uncurry(Map.prototype.get);
  var mapSet = uncurry(Map.prototype.set);
  var mapDelete = uncurry(Map.prototype.delete);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var toText = String;
  var Custom = CustomEvent;
  var PromiseCtor = Promise;
  var define = Object.defineProperty;
  var doc = document;

  // @CHANNEL_EVENTS@

  var pending = new Map(); // call id -> [resolve, reject]
  var callbacks = new Map();
  var nextCall = 1;
  var nextCallback = 1;
  var channel = null;
  // Calls made before the bridge has handed over the channel, in call order.
  var held = [];

  // Event init objects without a prototype: the page's getters on
  // Object.prototype never see them.
  function send(call) {
    dispatch(channel, new Custom(requestEvent, { __proto__: null, detail: call }));
  }

  // A reply: [call id, ok, value or error text].
  function onReply(e) {
    var r = parse(detailOf(e));
    var p = mapGet(pending, r[0]);
    if (p === undefined) return;
    mapDelete(pending, r[0]);
    if (r[1]) p[0](r[2]);
    else p[1](r[2]);
  }

  // An event for a callback: [callback id, {event, id, payload}].
  function onDelivery(e) {
    var d = parse(detailOf(e));
    var fn = mapGet(callbacks, d[0]);
    if (typeof fn === "function") fn(d[1]);
  }

  // The bridge starts in its own world, before or after this script: it
  // announces the channel when it starts and again when greeted, until this
  // side has claimed it.
  function take(e) {
    var target = relatedTargetOf(e);
    if (channel !== null || !target) return;
    channel = target;
    unlisten(doc, readyEvent, take);
    listen(channel, replyEvent, onReply);
    listen(channel, deliveryEvent, onDelivery);
    dispatch(channel, new Custom(claimEvent));
    var q = held;
    held = [];
    for (var i = 0; i < q.length; i++) send(q[i]);
  }
  listen(doc, readyEvent, take);

  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      var body = stringify(args === undefined ? {} : args);
      var id = nextCall++;
      mapSet(pending, id, [resolve, reject]);
      // One JSON text: [id, command, arguments]. Built by hand so that no
      // toJSON of the page's prototypes sees it.
      var call = "[" + id + "," + stringify(toText(command)) + "," + (body === undefined ? "null" : body) + "]";
      if (channel !== null) send(call);
      else held[held.length] = call;
    });
  }

  define(invoke, "callback", {
    value: function (fn) {
      var id = nextCallback++;
      mapSet(callbacks, id, fn);
      return id;
    },
  });
  define(window, "__KELTO_INVOKE__", { value: invoke, enumerable: false });
  dispatch(doc, new Custom(helloEvent));
})();
