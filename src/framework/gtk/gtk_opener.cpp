// The opener facility: hands addresses to the desktop's default application
// for their scheme.
//
// GIO looks the handler up in the user's mimeapps.list (x-scheme-handler/*)
// and spawns it directly with the address as one argument: no shell, and no
// wait for the handler (a browser may run for hours), so the event loop never
// stalls. Its errors carry the system's own text. Only what the opener's url
// scope lets out gets that far (opener_outgoing_address).

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "framework/plugins.hpp"
#include "gtk_app.hpp"
#include "gtk_object.hpp"

namespace fw {

// The facility's own link-click page script (js/opener_links.js).
extern const std::string_view opener_links_js;

namespace {

class opener : public plugin {
 public:
  explicit opener(opener_settings settings) : m_settings(settings) {}
  std::string name() const override { return "opener"; }
  std::vector<std::string> page_scripts() const override {
    if (!m_settings.link_click_script) return {};
    return {std::string(opener_links_js)};
  }

 private:
  opener_settings m_settings;
};

}  // namespace

std::shared_ptr<plugin> opener_plugin(opener_settings settings) { return std::make_shared<opener>(settings); }

result<void> open_in_browser(const app_handle& app, std::string_view address) {
  // Every road out of the app passes here (the window rules, the menu, the
  // page commands), so this is where the permission manifest's scope applies,
  // and only the address it passed is handed on.
  if (!app.valid()) return kelto::unexpected("opener", "not allowed");
  const auto outgoing = opener_outgoing_address(app.state().context.authority.manifests, address);
  if (!outgoing) return kelto::unexpected("opener", "not allowed");
  const std::string& uri = *outgoing;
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
