// The framework's window manners in every page: drag regions and printing go
// through page commands, so the permission tables decide about them.
(function () {
  "use strict";
  var invoke = window.__KELTO_INVOKE__;
  if (typeof invoke !== "function") return;
  var ignore = function () {};

  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest("[data-kelto-drag-region]")) return;
    e.preventDefault();
    var command = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(command, {}).catch(ignore);
  });

  window.print = function () {
    return invoke("plugin:webview|print", {});
  };
})();
