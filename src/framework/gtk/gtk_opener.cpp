// The opener facility: hands addresses to the desktop's default application
// for their scheme.
//
// GIO looks the handler up in the user's mimeapps.list (x-scheme-handler/*)
// and spawns it directly with the address as one argument: no shell, and no
// wait for the handler (a browser may run for hours), so the event loop never
// stalls. Its errors carry the system's own text. Only web, mail and phone
// addresses get that far (opener_scope_allows).

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "framework/plugins.hpp"
#include "gtk_object.hpp"

namespace fw {

namespace {

// Opens target="_blank" links (and Ctrl/Meta-clicked links) of the schemes
// the opener handles through the facility's own page command instead of a
// new window. The application switches it off and routes links itself.
constexpr std::string_view link_click_script = R"js((function () {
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
)js";

class opener : public plugin {
 public:
  explicit opener(opener_settings settings) : m_settings(settings) {}
  std::string name() const override { return "opener"; }
  std::vector<std::string> page_scripts() const override {
    if (!m_settings.link_click_script) return {};
    return {std::string(link_click_script)};
  }

 private:
  opener_settings m_settings;
};

}  // namespace

std::shared_ptr<plugin> opener_plugin(opener_settings settings) { return std::make_shared<opener>(settings); }

result<void> open_in_browser(const app_handle& /*app*/, std::string_view address) {
  // Every road out of the app passes here (the window rules, the menu, the
  // page commands), so this is where other schemes stop.
  if (!opener_scope_allows(address)) return kelto::unexpected("opener", "not allowed");
  const std::string uri(address);
  // On the main thread, GDK's launch context passes the display and a
  // startup-notification id, so the browser may raise its window over ours.
  gtk::object<GAppLaunchContext> context;
  if (on_main_thread()) {
    if (GdkDisplay* display = gdk_display_get_default()) {
      context = gtk::object<GAppLaunchContext>::adopt(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)));
    }
  }
  gtk::gerror_ptr error;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), context.get(), error.out())) {
    return kelto::unexpected("launch", error ? error.get()->message : "No application handles " + uri);
  }
  return {};
}

}  // namespace fw
