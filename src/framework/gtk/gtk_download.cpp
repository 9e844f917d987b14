// Downloads on GTK. Left alone, the engine saves every download at once into
// the Downloads folder (or the home folder), with no prompt and no sign, also
// for a frame of another origin that clicks a link of its own making. Here a
// download waits, with nothing written, until the user has answered the
// desktop's save dialog: Save writes it where the user chose, Cancel drops it.

#include "gtk_download.hpp"

#include <glib/gstdio.h>

#include <memory>
#include <string>

#include "gtk_app.hpp"

namespace fw::gtk {

namespace {

// The name offered when the page's suggestion leaves none.
constexpr const char* fallback_name = "download";

// The save dialog's name field also takes paths ("../x", "/etc/x", "dir/x")
// and would follow them, so a page's suggestion gives a name only, never a
// folder: its last component, and the fallback when that names no file.
std::string safe_file_name(const char* suggested) {
  std::string name(suggested ? suggested : "");
  if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == "." || name == "..") return fallback_name;
  return name;
}

// Where the dialog opens: the user's Downloads folder, or home without one.
const char* start_folder() {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR) ? downloads : g_get_home_dir();
}

// Ends the wait: the slot is free again, and the prompt lets its download go
// (handed back for the answer, once; empty afterwards).
object<WebKitDownload> release(app_state& state, download_prompt& prompt) {
  if (state.download_prompt.get() == &prompt) state.download_prompt.reset();
  return std::move(prompt.download);
}

// The user's answer, once: a path saves the download there; none cancels it.
void settle(app_state& state, const std::shared_ptr<download_prompt>& prompt, const char* path) {
  const object<WebKitDownload> download = release(state, *prompt);
  if (!download) return;
  const gchar_ptr uri(path ? g_filename_to_uri(path, nullptr, nullptr) : nullptr);
  if (!uri) {
    webkit_download_cancel(download.get());
    return;
  }
  // The dialog has asked before it let the user pick an existing file.
  webkit_download_set_allow_overwrite(download.get(), TRUE);
  webkit_download_set_destination(download.get(), uri.get());
}

void open_save_dialog(app_state& state, const std::shared_ptr<download_prompt>& prompt, const char* suggested) {
  WebKitWebView* view = webkit_download_get_web_view(prompt->download.get());
  GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  // A download that no window of the app asked for has nobody to ask.
  if (!top || !gtk_widget_is_toplevel(top) || !GTK_IS_WINDOW(top)) {
    settle(state, prompt, nullptr);
    return;
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Save File", GTK_WINDOW(top), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  prompt->dialog = dialog;
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, start_folder());
  gtk_file_chooser_set_current_name(chooser, safe_file_name(suggested).c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);

  // The dialog holds the prompt until it is destroyed; the state is held
  // weakly, since it owns the web context behind the download.
  const std::weak_ptr<app_state> weak = state.weak_from_this();
  connect_signal<void(GtkDialog*, gint)>(dialog, "response", [weak, prompt](GtkDialog* d, gint response) {
    auto s = weak.lock();
    if (!s) return;
    gchar_ptr path(response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)) : nullptr);
    settle(*s, prompt, path.get());
    gtk_widget_destroy(GTK_WIDGET(d));
  });
  // Closed without an answer (its window went): nothing is saved.
  connect_signal<void(GtkWidget*)>(dialog, "destroy", [weak, prompt](GtkWidget*) {
    prompt->dialog = nullptr;
    if (auto s = weak.lock()) settle(*s, prompt, nullptr);
  });
  gtk_widget_show(dialog);
}

// The engine ends a transfer whose connection closed early as finished, and
// keeps the short file. A response that announced its length (and no
// encoding, which would change the count) and brought fewer bytes is cut.
bool cut_short(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return false;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (announced == 0 || (headers && soup_message_headers_get_one(headers, "Content-Encoding"))) return false;
  return webkit_download_get_received_data_length(download) < announced;
}

void on_download_started(app_state& state, WebKitDownload* download) {
  const std::weak_ptr<app_state> weak = state.weak_from_this();
  // Whether the engine made the download's file. It removes the file of a
  // transfer that fails, but not of one cut short.
  auto created = std::make_shared<bool>(false);
  connect_signal<void(WebKitDownload*, gchar*)>(download, "created-destination",
                                                [created](WebKitDownload*, gchar*) { *created = true; });
  // A download that ends before its answer (a network failure) takes its
  // dialog with it and frees the slot. One that ends short of its bytes
  // leaves no part of them behind.
  connect_signal<void(WebKitDownload*)>(download, "finished", [weak, created](WebKitDownload* d) {
    if (*created && cut_short(d)) {
      if (const char* uri = webkit_download_get_destination(d)) {
        if (const gchar_ptr path(g_filename_from_uri(uri, nullptr, nullptr)); path) g_unlink(path.get());
      }
    }
    auto s = weak.lock();
    if (!s) return;
    ++s->downloads.ended;
    auto waiting = s->download_prompt;
    if (!waiting || waiting->download.get() != d) return;
    release(*s, *waiting);
    if (waiting->dialog) gtk_widget_destroy(waiting->dialog);
  });
  // Handled, with the destination still open: the engine holds the download,
  // writing nothing, until the destination is set or the download cancelled.
  // Any download but the waiting one (a refused one) is cancelled here too,
  // or the engine's own handler would pick a destination for it.
  connect_signal<gboolean(WebKitDownload*, gchar*)>(download, "decide-destination",
                                                    [weak](WebKitDownload* d, gchar* suggested) -> gboolean {
    auto s = weak.lock();
    if (!s) {
      webkit_download_cancel(d);
      return TRUE;
    }
    auto waiting = s->download_prompt;
    if (!waiting || waiting->download.get() != d || waiting->dialog) {
      webkit_download_cancel(d);
      return TRUE;
    }
    open_save_dialog(*s, waiting, suggested);
    return TRUE;
  });
  // One download at a time waits for the user; a page cannot queue more
  // dialogs behind it.
  if (state.download_prompt) {
    ++state.downloads.refused;
    webkit_download_cancel(download);
    return;
  }
  auto prompt = std::make_shared<download_prompt>();
  prompt->download = object<WebKitDownload>::ref(download);
  state.download_prompt = prompt;
}

}  // namespace

void watch_downloads(app_state& state) {
  // The handler holds the state by plain reference: the state owns the web
  // context, which owns the handler.
  connect_signal<void(WebKitWebContext*, WebKitDownload*)>(
      state.web_context.get(), "download-started",
      [&state](WebKitWebContext*, WebKitDownload* download) { on_download_started(state, download); });
}

}  // namespace fw::gtk
