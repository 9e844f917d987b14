// The application names itself to the desktop by its identifier: its windows
// carry it as their X class (what a desktop entry's StartupWMClass matches),
// and its notifications carry it as the "desktop-entry" hint (so the
// notification server shows the entry's name and icon).

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "menu_harness.hpp"

// After GoogleTest: Xlib's macros (None, Bool) clash with its names.
#include <gdk/gdkx.h>

namespace {

using kelto_test::build_test_app;
using kelto_test::make_context;
using kelto_test::pump_until;

std::string xprop_wm_class(unsigned long xid) {
  const std::string id = std::to_string(xid);
  const char* argv[] = {"xprop", "-id", id.c_str(), "WM_CLASS", nullptr};
  gchar* out = nullptr;
  gint status = -1;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    nullptr, &status, nullptr)) {
    return "xprop did not run";
  }
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

TEST(DesktopIdentity, WindowsCarryTheIdentifierAsProgramNameAndClass) {
  kelto::test::private_dirs home;
  auto t = build_test_app(make_context("Kelto Test"));
  kelto_test::open_window(t.handle, "identity-window", std::string(fw::asset_origin) + "/");
  GdkWindow* native = nullptr;
  ASSERT_TRUE(pump_until([&] {
    GtkWindow* w = kelto_test::gtk_window_titled("identity-window");
    native = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    return native != nullptr;
  }));
  EXPECT_EQ(xprop_wm_class(gdk_x11_window_get_xid(native)),
            "WM_CLASS(STRING) = \"ai.kelto.desktop.test\", \"ai.kelto.desktop.test\"\n");
}

// Every Notify call this process sends on the session bus, by summary: the
// "desktop-entry" hint it carried, or nothing.
class sent_notifications {
 public:
  sent_notifications() {
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (m_bus) m_filter = g_dbus_connection_add_filter(m_bus, on_message, this, nullptr);
  }
  ~sent_notifications() {
    if (!m_bus) return;
    g_dbus_connection_remove_filter(m_bus, m_filter);
    g_object_unref(m_bus);
  }
  bool ready() const { return m_bus != nullptr; }

  std::optional<std::optional<std::string>> hint_of(const std::string& summary) {
    std::lock_guard lock(m_lock);
    auto it = m_seen.find(summary);
    if (it == m_seen.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Runs on GDBus's worker thread, for outgoing messages too.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (incoming || g_strcmp0(g_dbus_message_get_member(message), "Notify") != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.Notifications") != 0) {
      return message;
    }
    GVariant* body = g_dbus_message_get_body(message);
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) return message;
    const gchar* summary = nullptr;
    GVariant* hints = nullptr;
    g_variant_get_child(body, 3, "&s", &summary);
    g_variant_get_child(body, 6, "@a{sv}", &hints);
    std::optional<std::string> entry;
    if (const gchar* value = nullptr; g_variant_lookup(hints, "desktop-entry", "&s", &value)) entry = value;
    g_variant_unref(hints);
    auto* self = static_cast<sent_notifications*>(data);
    std::lock_guard lock(self->m_lock);
    self->m_seen[summary] = entry;
    return message;
  }

  GDBusConnection* m_bus = nullptr;
  guint m_filter = 0;
  std::mutex m_lock;
  std::map<std::string, std::optional<std::string>> m_seen;
};

TEST(DesktopIdentity, NotificationsNameTheDesktopEntry) {
  kelto::test::private_dirs home;
  sent_notifications sent;
  ASSERT_TRUE(sent.ready()) << "needs a session bus";
  const struct {
    std::string identifier;
    std::string hint;
  } cases[] = {
      {"ai.kelto.desktop.test", "ai.kelto.desktop.test"},
      // A second app of the process names its own entry.
      {"ai.kelto.e2e.h0123abcd", "ai.kelto.e2e.h0123abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("identifier " + c.identifier);
    auto context = make_context("Kelto Test");
    context.config.identifier = c.identifier;
    auto t = build_test_app(std::move(context), {fw::notification_plugin()});
    const std::string title = "identity-" + std::to_string(getpid()) + "-" +
                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    ASSERT_TRUE(fw::show_notification(t.handle, title, "body"));
    std::optional<std::optional<std::string>> hint;
    ASSERT_TRUE(pump_until([&] { return (hint = sent.hint_of(title)).has_value(); }));
    EXPECT_EQ(*hint, std::optional<std::string>(c.hint));
  }
}

}  // namespace
