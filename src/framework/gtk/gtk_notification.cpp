// The notification facility: desktop notifications through the notification
// server on the session bus (org.freedesktop.Notifications, via libnotify),
// and a page script that routes the page's window.Notification to the
// facility's page commands.
//
// libnotify's show is a blocking D-Bus round trip, so notifications go to one
// worker thread that owns every libnotify call; show_notification only queues.

#include <glib.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "framework/plugins.hpp"
#include "gtk_object.hpp"

namespace fw {

// The page script that routes window.Notification to the facility's
// commands (js/notification.js).
extern const std::string_view notification_js;

namespace {

struct notification_job {
  std::string app_name;
  std::string desktop_entry;  // the app's identifier, the name of its desktop entry
  std::string title;
  std::string body;
};

// The one thread that talks to the notification server. libnotify keeps
// process-wide state, so there is one worker per process; the facility stops
// it when the app's resources are released, and a later notification starts
// it again.
class notifier {
 public:
  ~notifier() { stop(); }

  void post(notification_job job) {
    {
      std::lock_guard lock(m_lock);
      m_jobs.push_back(std::move(job));
      if (!m_thread.joinable()) {
        m_stopping = false;
        m_thread = std::thread([this] { run(); });
      }
    }
    m_wake.notify_one();
  }

  // Delivers what is queued, then ends the worker.
  void stop() {
    std::thread worker;
    {
      std::lock_guard lock(m_lock);
      m_stopping = true;
      worker = std::move(m_thread);
    }
    m_wake.notify_one();
    if (worker.joinable()) worker.join();
  }

 private:
  void run() noexcept {
    // libnotify's proxy delivers its signals to the thread-default context
    // of the thread that made it; a private context keeps them off the GTK
    // loop, where they would race with this thread.
    const gtk::main_context_ptr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    while (true) {
      notification_job job;
      {
        std::unique_lock lock(m_lock);
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty()) break;
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
      deliver(job);
      while (g_main_context_iteration(context.get(), FALSE)) {
      }
    }
    if (notify_is_initted()) notify_uninit();
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context.get());
  }

  // Whether the server reads a notification's body as markup. Asked for each
  // notification: the server on the bus may have been replaced since the
  // last one.
  static bool server_reads_body_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next) markup = markup || g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0;
    g_list_free_full(caps, g_free);
    return markup;
  }

  static void deliver(const notification_job& job) {
    if (!notify_is_initted()) {
      if (!notify_init(job.app_name.c_str())) return;
    } else if (const char* current = notify_get_app_name(); !current || job.app_name != current) {
      notify_set_app_name(job.app_name.c_str());
    }
    // The body is text: a server that reads markup there gets it escaped,
    // so that "<", "&" and the rest show as themselves and no tag of the
    // text turns into formatting or a link. The summary is plain text to
    // every server.
    const gtk::gchar_ptr escaped(server_reads_body_markup() ? g_markup_escape_text(job.body.c_str(), -1) : nullptr);
    const auto n = gtk::object<NotifyNotification>::adopt(
        notify_notification_new(job.title.c_str(), escaped ? escaped.get() : job.body.c_str(), nullptr));
    // Lets the server show the app's own name and icon from its desktop entry.
    notify_notification_set_hint(n.get(), "desktop-entry", g_variant_new_string(job.desktop_entry.c_str()));
    gtk::gerror_ptr error;
    // A server that is missing or refuses is not reported: callers ignore it.
    notify_notification_show(n.get(), error.out());
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<notification_job> m_jobs;
  std::thread m_thread;
  bool m_stopping = false;
};

notifier& the_notifier() {
  static notifier instance;
  return instance;
}

class notification_facility : public plugin {
 public:
  std::string name() const override { return "notification"; }
  result<void> setup(const app_handle& app) override {
    // The worker must not outlive the app's run; without the facility, the
    // process's exit stops it instead.
    add_resource_release(app, [] { the_notifier().stop(); });
    return {};
  }
  std::vector<std::string> page_scripts() const override { return {std::string(notification_js)}; }
};

}  // namespace

std::shared_ptr<plugin> notification_plugin() { return std::make_shared<notification_facility>(); }

result<void> show_notification(const app_handle& app, std::string title, std::string body) {
  const AppConfig& config = app_config(app);
  the_notifier().post({config.product_name, config.identifier, std::move(title), std::move(body)});
  return {};
}

}  // namespace fw
