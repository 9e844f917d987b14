// The channel's events, the same for the page side (invoke.js) and the
// bridge (bridge.js): the build writes these lines into both.
  var requestEvent = "kelto-request";
  var replyEvent = "kelto-reply";
  var deliveryEvent = "kelto-delivery";
  var claimEvent = "kelto-claim";
  var helloEvent = "kelto-invoke-hello";
  var readyEvent = "kelto-bridge-ready";
