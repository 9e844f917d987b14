// Replaced by the GTK backend.
