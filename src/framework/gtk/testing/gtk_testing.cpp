/*
 * Drives the app's GTK main loop in steps for integration tests. `start` schedules the setup hook
 * without entering the loop, and `run_until` and `run_pending` turn the default main context by
 * hand. `call_page` and `call_bridge_world` start a script in a web view and turn the loop until
 * its async callback fills a `call_state`. The download helpers read and answer the save dialog
 * that the app state records. Everything here calls the toolkit directly without posting, so it
 * belongs on the thread that runs the loop.
 */
#include "framework/testing.hpp"

#include <jsc/jsc.h>

#include <optional>

#include "gtk_app.hpp"
#include "gtk_window.hpp"

namespace fw {
namespace gtk {
void schedule_setup(const app_handle& app);
}

namespace testing {

namespace {

gboolean on_limit(gpointer flag) noexcept {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

app_handle start(app&& application) {
  app_handle handle = application.handle();
  gtk::schedule_setup(handle);
  return handle;
}

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Checked first, so no timer is created when the condition already holds.
  if (done()) return true;
  bool expired = false;
  guint timer = g_timeout_add(static_cast<guint>(limit.count()), on_limit, &expired);
  while (!expired) {
    // Blocking iteration waits for the next event; the timer guarantees a wake-up once `limit` has
    // passed.
    g_main_context_iteration(nullptr, TRUE);
    if (done()) {
      // The timer is removed before returning, so it can never later write to the `expired` flag
      // on this stack frame.
      g_source_remove(timer);
      return true;
    }
  }
  // The turn in which the timer fired may also have made `done` true.
  return done();
}

void run_pending() {
  // Non-blocking turns repeat until one dispatches nothing.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

namespace {
struct call_state {
  bool finished = false;
  // `outcome` stays this error only if the callback never stores a value; `finished` is set by the
  // callback alone.
  result<nlohmann::json> outcome = kelto::unexpected("page", "no answer");
};

void on_called(GObject* source, GAsyncResult* res, gpointer data) noexcept {
  auto* st = static_cast<call_state*>(data);
  gtk::gerror_ptr err;
  const auto value = gtk::object<JSCValue>::adopt(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, err.out()));
  if (!value) {
    // A null value means the script threw or its promise was rejected; the GError's message
    // becomes the error.
    st->outcome = kelto::unexpected("page", err ? err.get()->message : "unknown error");
  } else {
    nlohmann::json out;
    // An undefined result stays JSON null. The parse is told not to throw, so text that does not
    // parse yields a discarded value rather than an exception.
    if (!jsc_value_is_undefined(value.get())) {
      const gtk::gchar_ptr text(jsc_value_to_json(value.get(), 0));
      out = nlohmann::json::parse(text ? text.get() : "null", nullptr, false);
    }
    st->outcome = std::move(out);
  }
  st->finished = true;
}
}  // namespace

namespace {

result<nlohmann::json> call_in_world(const window& w, const std::string& body, const nlohmann::json& args,
                                     std::chrono::milliseconds limit, const char* world) {
  auto rec = gtk::find_record(w.app().state(), w.label());
  if (!rec) return kelto::unexpected("window", "no window " + w.label());
  // The state outlives a timed-out call: the callback may still come later.
  auto* st = new call_state;
  // `args` becomes a JSON literal bound to a const ahead of the body. Example: {"n":1} gives
  // "const args = {"n":1};" followed by a newline and the body.
  const std::string script = "const args = " + args.dump() + ";\n" + body;
  webkit_web_view_call_async_javascript_function(rec->view.get(), script.c_str(), static_cast<gssize>(script.size()),
                                                 nullptr, world, nullptr, nullptr, on_called, st);
  if (!run_until([&] { return st->finished; }, limit)) return kelto::unexpected("page", "the page did not answer in time");
  auto out = std::move(st->outcome);
  delete st;
  return out;
}

}  // namespace

result<nlohmann::json> call_page(const window& w, const std::string& body, const nlohmann::json& args,
                                 std::chrono::milliseconds limit) {
  return call_in_world(w, body, args, limit, nullptr);
}

result<nlohmann::json> call_bridge_world(const window& w, const std::string& body, const nlohmann::json& args,
                                         std::chrono::milliseconds limit) {
  return call_in_world(w, body, args, limit, gtk::bridge_world);
}

bool is_shown(const window& w) {
  auto rec = gtk::find_record(w.app().state(), w.label());
  // Mapped, not merely visible: a missing record or a destroyed window counts as not shown.
  return rec && rec->window && gtk_widget_get_mapped(GTK_WIDGET(rec->window));
}

namespace {

// The save dialog of the download that waits for its answer, if one is open.
GtkWidget* waiting_dialog(const app_handle& app) {
  const auto& prompt = app.state().download_prompt;
  return prompt ? prompt->dialog : nullptr;
}

}  // namespace

std::optional<save_dialog> open_save_dialog(const app_handle& app) {
  GtkWidget* dialog = waiting_dialog(app);
  if (!dialog) return std::nullopt;
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  save_dialog out;
  GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
  // The owning window is found by matching transient-for against live windows; with no match the
  // label stays empty.
  for (const auto& rec : app.state().windows) {
    if (rec->window && rec->window == parent) out.window_label = rec->label;
  }
  const gtk::gchar_ptr name(gtk_file_chooser_get_current_name(chooser));
  const gtk::gchar_ptr folder(gtk_file_chooser_get_current_folder(chooser));
  // The chooser takes its folder once it has looked at it: until then the
  // dialog is not ready to be read or answered.
  if (!folder) return std::nullopt;
  out.file_name = name ? name.get() : "";
  out.folder = folder.get();
  return out;
}

bool save_download(const app_handle& app, const std::optional<std::string>& path) {
  GtkWidget* dialog = waiting_dialog(app);
  if (!dialog) return false;
  // Typed into the name field, as a user may: the chooser follows a path
  // there. (Changing its folder while it still loads the one it opened in
  // trips an assertion in GTK's path bar.)
  if (path) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), path->c_str());
  // Emits the dialog's response as a click on Save would; what follows belongs to the response's
  // handler.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return true;
}

bool cancel_download(const app_handle& app) {
  GtkWidget* dialog = waiting_dialog(app);
  if (!dialog) return false;
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  return true;
}

download_counts downloads(const app_handle& app) {
  const auto& tally = app.state().downloads;
  return {tally.refused, tally.ended};
}

}  // namespace testing
}  // namespace fw
