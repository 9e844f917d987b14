#pragma once
// C++ callables handed to GLib: one path in (guarded, so no exception crosses
// a GLib frame) and one ownership rule (the callable is heap-boxed and freed
// by the destroy notify GLib calls when the connection or source ends).
//
// Whatever a callable captures lives as long as its connection or source:
// capture the application and records weakly when they own the instance the
// callable is connected to, or the two keep each other alive.

#include <glib-object.h>

#include <exception>
#include <type_traits>
#include <utility>

#include "framework/app.hpp"

namespace fw::gtk {

// Runs a callback from C without letting an exception cross the GLib frames:
// an exception there is a programmer error and ends the run with a fatal report.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    fatal(e.what());
  } catch (...) {
    fatal("a callback on the main thread threw an unknown exception");
  }
}

// The C entry of a boxed callable `Box` for a callback whose arguments before
// the user data are `A...` and whose result is `R`.
template <class Sig>
struct trampoline;

template <class R, class... A>
struct trampoline<R(A...)> {
  template <class Box>
  static R call(A... args, gpointer data) noexcept {
    auto& fn = *static_cast<Box*>(data);
    if constexpr (std::is_void_v<R>) {
      guarded([&] { fn(args...); });
    } else {
      R out{};
      guarded([&] { out = fn(args...); });
      return out;
    }
  }
};

template <class Box>
void free_box(gpointer data) noexcept {
  delete static_cast<Box*>(data);
}

template <class Box>
void free_closure_box(gpointer data, GClosure*) noexcept {
  delete static_cast<Box*>(data);
}

// Connects `fn` to `signal` of `instance`. `Sig` is the handler's C signature
// without the trailing user data, e.g. void(GtkWidget*). `fn` is freed when
// the handler is disconnected or the instance finalized. Returns the handler
// id (for a gtk::connection when the receiver may go first).
template <class Sig, class F>
gulong connect_signal(gpointer instance, const char* signal, F fn) {
  using Box = std::decay_t<F>;
  return g_signal_connect_data(instance, signal, G_CALLBACK(&trampoline<Sig>::template call<Box>),
                               new Box(std::move(fn)), &free_closure_box<Box>, GConnectFlags{});
}

// Runs `fn` once on the main loop's next idle turn at `priority`. `fn` is
// freed once it has run, or unrun when the source is removed first. Safe from
// any thread (the box is made here and freed on the main thread).
template <class F>
guint run_once(gint priority, F fn) {
  using Box = std::decay_t<F>;
  constexpr GSourceFunc once = [](gpointer data) noexcept -> gboolean {
    guarded(*static_cast<Box*>(data));
    return G_SOURCE_REMOVE;
  };
  return g_idle_add_full(priority, once, new Box(std::move(fn)), &free_box<Box>);
}

}  // namespace fw::gtk
