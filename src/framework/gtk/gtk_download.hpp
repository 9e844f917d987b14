#pragma once
// Downloads on GTK: nothing a page starts is written to disk until the user
// has chosen where, in the desktop's save dialog. One download at a time
// waits for that choice; a download asked for meanwhile is refused.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>

#include "gtk_object.hpp"

namespace fw {
struct app_state;
}

namespace fw::gtk {

// The download that waits for the user's answer: from the engine's start of
// it until its save dialog is answered or the download ends first.
struct download_prompt {
  object<WebKitDownload> download;  // empty once answered
  GtkWidget* dialog = nullptr;      // the open save dialog (a toplevel GTK owns)
};

// What became of the downloads so far (main thread only).
struct download_tally {
  std::uint64_t refused = 0;  // asked for while another one waited
  std::uint64_t ended = 0;    // finished, failed or cancelled
};

// Takes over the engine's downloads in the app's web context.
void watch_downloads(app_state& state);

}  // namespace fw::gtk
