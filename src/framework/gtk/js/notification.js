// The notification facility's page script, in the page's own script world:
// replaces window.Notification with one that asks the facility's commands,
// "plugin:notification|notify" when constructed, "|request_permission" for
// requestPermission() and "|is_permission_granted" once at load. Whatever
// those commands answer decides the permission; a refused query leaves it
// "default" and a refused request rejects the page's promise.
(function () {
  'use strict';
  if (window.__KELTO_NOTIFICATION__) return;
  Object.defineProperty(window, '__KELTO_NOTIFICATION__', { value: true });

  function invoke(cmd, args) {
    try {
      var f = window.__KELTO_INVOKE__;
      if (typeof f !== 'function') return Promise.reject(new Error('page commands are unavailable'));
      return Promise.resolve(f(cmd, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  var permission = 'default';
  function settle(value) {
    if (value === 'granted' || value === 'denied' || value === 'default') permission = value;
    else if (value === 'prompt' || value === 'prompt-with-rationale') permission = 'default';
    return permission;
  }

  var fields = ['body', 'tag', 'icon', 'image', 'badge', 'data', 'dir', 'lang', 'silent',
                'requireInteraction', 'renotify', 'timestamp', 'actions'];

  class Notification extends EventTarget {
    constructor(title, options) {
      if (arguments.length < 1) {
        throw new TypeError("Failed to construct 'Notification': 1 argument required, but only 0 present.");
      }
      super();
      var opts = options || {};
      this.title = String(title);
      for (var i = 0; i < fields.length; i++) {
        this[fields[i]] = opts[fields[i]] !== undefined ? opts[fields[i]] : null;
      }
      if (this.body === null) this.body = '';
      this.onclick = null;
      this.onshow = null;
      this.onerror = null;
      this.onclose = null;
      var sent = { title: this.title };
      for (var j = 0; j < fields.length; j++) {
        if (opts[fields[j]] !== undefined) sent[fields[j]] = opts[fields[j]];
      }
      invoke('plugin:notification|notify', { options: sent }).catch(function () {});
    }
    close() {}
    static get permission() {
      return permission;
    }
    static get maxActions() {
      return 0;
    }
    static requestPermission(callback) {
      return invoke('plugin:notification|request_permission').then(function (answer) {
        var p = settle(answer);
        if (typeof callback === 'function') callback(p);
        return p;
      });
    }
  }

  Object.defineProperty(window, 'Notification', {
    value: Notification,
    writable: true,
    configurable: true,
    enumerable: false,
  });

  // Asked once the document has been parsed: calls sent while the page is
  // still starting may not reach the bridge yet.
  function query() {
    invoke('plugin:notification|is_permission_granted').then(function (granted) {
      if (granted === true) permission = 'granted';
      else if (granted === false) permission = 'denied';
    }, function () {});
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', query, { once: true });
  else query();
})();
