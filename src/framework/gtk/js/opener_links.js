// The opener facility's link script, in the page's own script world: opens
// target="_blank" links (and Ctrl/Meta-clicked links) of the schemes the
// opener handles through the facility's own page command instead of a new
// window. The application switches it off and routes links itself.
(function () {
  'use strict';
  if (window.__KELTO_OPENER_LINKS__) return;
  Object.defineProperty(window, '__KELTO_OPENER_LINKS__', { value: true });
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0) return;
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    var newWindow = (a.getAttribute('target') || '').toLowerCase() === '_blank';
    if (!newWindow && !e.ctrlKey && !e.metaKey) return;
    var url;
    try { url = new URL(a.href, document.baseURI); } catch (_) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    var invoke = window.__KELTO_INVOKE__;
    if (typeof invoke !== 'function') return;
    e.preventDefault();
    try {
      Promise.resolve(invoke('plugin:opener|open_url', { url: url.href })).catch(function () {});
    } catch (_) {}
  });
})();
